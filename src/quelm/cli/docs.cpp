/*
 * Turns the command parser into a CommandDoc tree and writes completion scripts and the manual
 * page from it. describe() builds the parser, and command_doc reads it back, giving each option a
 * ValueKind for what its value may be. Every generator visits that tree by command path through
 * paths_of. Bash and zsh share the lookup functions from word_tables and the replay loop from
 * offer_loop, and differ only in array indexing and how words are offered. Fish gets its own
 * helpers, and manual writes one roff subsection per path.
 */
#include "quelm/cli/docs.hpp"

#include <CLI/CLI.hpp>
#include <map>

#include "quelm/cli/table.hpp"

namespace quelm::cli::docs {

namespace {

// Options whose value is a path, by name; every other value is free text
// unless the parser checks it against a list.
const std::map<std::string, ValueKind> PATH_VALUES = {
    {"--output", ValueKind::Files},
    {"--dir", ValueKind::Dirs},
    {"--cwd", ValueKind::Dirs},
    {"paths", ValueKind::Files},
};

// The list of a "{a,b,c}" check in the option's type name, if any.
std::vector<std::string> choices_of(const std::string& type_name) {
  // Splits the text between the first '{' and the next '}' on commas and drops empty items:
  // "{json,text}" gives json and text, "{a,,b}" gives a and b, and no braces give an empty list.
  std::vector<std::string> out;
  auto open = type_name.find('{');
  auto close = type_name.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return out;
  std::string list = type_name.substr(open + 1, close - open - 1);
  size_t start = 0;
  // The `<=` makes the last item, with no comma after it, count once comma falls back to the list
  // size; start then passes the size and the loop ends.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

OptionDoc option_doc(const CLI::Option& o) {
  OptionDoc d;
  // Short names come before long ones, so names.back() is the long name when there is one, which
  // the path lookup below uses.
  for (const auto& s : o.get_snames()) d.names.push_back("-" + s);
  for (const auto& l : o.get_lnames()) d.names.push_back("--" + l);
  if (!o.nonpositional()) d.positional = o.get_name(true, false);
  d.help = o.get_description();
  d.default_text = o.get_default_str();
  const std::string type = o.get_type_name();
  // The part before any ':', or the whole type name when there is none.
  d.metavar = type.substr(0, type.find(':'));
  // Flags stop here with no choices or path kind; positionals always go on.
  if (o.get_items_expected() == 0 && !o.get_positional()) {
    d.kind = ValueKind::None;
    return d;
  }
  d.choices = choices_of(type);
  d.kind = d.choices.empty() ? ValueKind::Free : ValueKind::Choices;
  const std::string key = d.names.empty() ? d.positional : d.names.back();
  // A path kind applies only without a choice list; positionals are looked up by name, such as
  // "paths".
  if (auto it = PATH_VALUES.find(key); it != PATH_VALUES.end() && d.choices.empty())
    d.kind = it->second;
  return d;
}

CommandDoc command_doc(const CLI::App& app, const std::string& name) {
  CommandDoc d;
  d.name = name;
  d.help = app.get_description();
  // Two passes put every named option before every positional, each group in parser order.
  for (const CLI::Option* o : app.get_options())
    if (o->nonpositional()) d.options.push_back(option_doc(*o));
  for (const CLI::Option* o : app.get_options())
    if (!o->nonpositional()) d.options.push_back(option_doc(*o));
  // The accept-all filter lets the recursion reach every level of subcommands.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; }))
    d.subcommands.push_back(command_doc(*s, s->get_name()));
  return d;
}

std::string join(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

// The words a shell script offers for a value of this kind ("@files" and
// "@dirs" stand for paths).
std::string offer(const OptionDoc& o) {
  switch (o.kind) {
    case ValueKind::Choices:
      return join(o.choices);
    case ValueKind::Files:
      return "@files";
    case ValueKind::Dirs:
      return "@dirs";
    default:
      return "";
  }
}

// Every command path ("", "tokens", "queue add") with its command, in table order.
void walk(const CommandDoc& c, const std::string& path,
          std::vector<std::pair<std::string, const CommandDoc*>>& out) {
  // Depth first, each command before its subcommands: the top gets "" and "add" under "queue" gets
  // "queue add".
  out.emplace_back(path, &c);
  for (const auto& s : c.subcommands) walk(s, path.empty() ? s.name : path + " " + s.name, out);
}

std::vector<std::pair<std::string, const CommandDoc*>> paths_of(const CommandDoc& top) {
  std::vector<std::pair<std::string, const CommandDoc*>> out;
  walk(top, "", out);
  return out;
}

// The shell functions shared by the bash and zsh scripts: what each command
// path offers, as `case` tables of plain words.
std::string word_tables(const CommandDoc& top) {
  // Each string collects `case` branches for all paths, to be spliced into the function bodies
  // below.
  std::string subs, opts, values, pos, choices;
  for (const auto& [path, c] : paths_of(top)) {
    std::vector<std::string> sub_names, opt_names, value_names;
    for (const auto& s : c->subcommands) sub_names.push_back(s.name);
    for (const auto& o : c->options) {
      // Only the first positional with something to offer gets a "pos:" branch for its path; the
      // search for an existing branch skips the rest.
      if (!o.positional.empty()) {
        if (pos.find("\"pos:" + path + "\")") == std::string::npos && !offer(o).empty())
          pos += "    \"pos:" + path + "\") echo '" + offer(o) + "' ;;\n";
        continue;
      }
      for (const auto& n : o.names) {
        opt_names.push_back(n);
        if (o.kind != ValueKind::None) value_names.push_back(n);
      }
      // Options that offer words get one branch under all their names, such as
      // "tokens:-o"|"tokens:--output") echo '@files' ;;.
      if (!offer(o).empty()) {
        std::vector<std::string> keys;
        for (const auto& n : o.names) keys.push_back("\"" + path + ":" + n + "\"");
        choices += "    " + join(keys, "|") + ") echo '" + offer(o) + "' ;;\n";
      }
    }
    if (!sub_names.empty())
      subs += "    \"subs:" + path + "\") echo '" + join(sub_names) + "' ;;\n";
    if (!opt_names.empty())
      opts += "    \"opts:" + path + "\") echo '" + join(opt_names) + "' ;;\n";
    if (!value_names.empty())
      values += "    \"values:" + path + "\") echo '" + join(value_names) + "' ;;\n";
  }
  // An empty path gives keys like "subs:", the entries for the program itself.
  return "# What a command path ($1) offers: \"subs\" its commands, \"opts\" its options,\n"
         "# \"values\" the options that take a value, \"pos\" its first positional argument.\n"
         "_quelm_words() {\n  case \"$2:$1\" in\n" +
         subs + opts + values + pos +
         "  esac\n}\n\n"
         "# The values the option $2 of the command path $1 takes.\n"
         "_quelm_choices() {\n  case \"$1:$2\" in\n" +
         choices + "  esac\n}\n";
}

// The loop of the bash and zsh functions: walks the words before the cursor
// (from index `first` to before `current`) and sets `offer` to what the word
// under the cursor may be. Both shells run it unchanged.
std::string offer_loop(const std::string& words, const std::string& first,
                       const std::string& current) {
  // Callers must set `cur` first. A value-taking option written without '=' sets skip so its value
  // is not read as a command or positional. A skip still set after the loop means the cursor is on
  // that value, so the option before it picks the choices. Subcommand names extend cmdpath only
  // before the first positional word.
  return "  local cmdpath=\"\" w=\"\" offer=\"\" skip=0 npos=0 i\n"
         "  for ((i = " +
         first + "; i < " + current +
         "; i++)); do\n"
         "    w=\"${" +
         words +
         "[i]}\"\n"
         "    if ((skip)); then skip=0; continue; fi\n"
         "    if [[ $w == -* ]]; then\n"
         "      if [[ $w != *=* && \" $(_quelm_words \"$cmdpath\" values) \" == *\" $w \"* ]]; "
         "then "
         "skip=1; fi\n"
         "      continue\n"
         "    fi\n"
         "    if ((npos == 0)) && [[ \" $(_quelm_words \"$cmdpath\" subs) \" == *\" $w \"* ]]; "
         "then\n"
         "      cmdpath=\"${cmdpath:+$cmdpath }$w\"\n"
         "    else\n"
         "      npos=$((npos + 1))\n"
         "    fi\n"
         "  done\n"
         "  if ((skip)); then\n"
         "    offer=$(_quelm_choices \"$cmdpath\" \"${" +
         words + "[" + current +
         " - 1]}\")\n"
         "  elif [[ $cur == -* ]]; then\n"
         "    offer=$(_quelm_words \"$cmdpath\" opts)\n"
         "  else\n"
         "    offer=$(_quelm_words \"$cmdpath\" subs)\n"
         "    if [[ -z $offer ]]; then\n"
         "      offer=$(_quelm_words \"$cmdpath\" pos)\n"
         "      # A list of choices is one word; paths may follow one another.\n"
         "      if ((npos > 0)) && [[ $offer != @* ]]; then offer=\"\"; fi\n"
         "    fi\n"
         "  fi\n";
}

// Text in single quotes for fish.
std::string fish_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A backslash goes before each quote or backslash: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Text for roff: backslashes as \e, a dot or quote at a line's start kept literal.
std::string roff(const std::string& s) {
  std::string out;
  for (char c : s) {
    // --days becomes \-\-days.
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

}  // namespace

CommandDoc describe() {
  // Registers the top-level options and every command of command_table on a fresh app, then reads
  // the whole app back.
  CLI::App app{"AI coding quota logger + forecaster", "quelm"};
  add_top(app);
  std::vector<Bound> bound;
  for (const Command& c : command_table()) bound.push_back(add_command(app, c));
  return command_doc(app, "");
}

std::string bash_completion(const CommandDoc& top) {
  // COMP_WORDS holds the program name at index 0, so the replay starts at 1 and stops before
  // COMP_CWORD, the word under the cursor.
  return "# bash completion for quelm, written from its command table at build time.\n\n" +
         word_tables(top) +
         "\n_quelm() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n" +
         offer_loop("COMP_WORDS", "1", "COMP_CWORD") +
         "  case \"$offer\" in\n"
         "    @files) mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
         "    @dirs) mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
         "    *) mapfile -t COMPREPLY < <(compgen -W \"$offer\" -- \"$cur\") ;;\n"
         "  esac\n"
         "}\n\n"
         "complete -F _quelm quelm\n";
}

std::string zsh_completion(const CommandDoc& top) {
  // zsh's words array is 1-based with the program at index 1, so the replay starts at 2 and stops
  // before CURRENT.
  return "#compdef quelm\n"
         "# zsh completion for quelm, written from its command table at build time.\n\n" +
         word_tables(top) +
         "\n_quelm() {\n"
         "  local cur=\"${words[CURRENT]}\"\n" +
         offer_loop("words", "2", "CURRENT") +
         "  case \"$offer\" in\n"
         "    @files) _files ;;\n"
         "    @dirs) _files -/ ;;\n"
         "    *) local -a items; items=(${=offer}); compadd -a items ;;\n"
         "  esac\n"
         "}\n\n"
         "_quelm \"$@\"\n";
}

std::string fish_completion(const CommandDoc& top) {
  // Fish gets its own word lists as switch branches keyed by bare path: subcommand names, and the
  // names of options taking a value.
  const auto paths = paths_of(top);
  // Helpers: the command path typed so far and the number of positional
  // words after it, from the same tables as the other shells.
  std::string subs_cases, values_cases;
  for (const auto& [path, c] : paths) {
    std::vector<std::string> subs, values;
    for (const auto& s : c->subcommands) subs.push_back(s.name);
    for (const auto& o : c->options)
      if (o.positional.empty() && o.kind != ValueKind::None)
        for (const auto& n : o.names) values.push_back(n);
    if (!subs.empty())
      subs_cases += "        case " + fish_quote(path) + "\n            echo " + join(subs) + "\n";
    if (!values.empty())
      values_cases +=
          "        case " + fish_quote(path) + "\n            echo " + join(values) + "\n";
  }
  // __quelm_at replays the tokens before the cursor, minus the program name, with offer_loop's
  // skip and npos rules. `complete -c quelm -f` turns off files except where an entry adds -F.
  std::string out =
      "# fish completion for quelm, written from its command table at build time.\n\n"
      "function __quelm_words --description 'commands (subs) or options taking a value (values) "
      "of a command path'\n"
      "    if test $argv[1] = subs\n"
      "        switch \"$argv[2]\"\n" +
      subs_cases +
      "        end\n"
      "    else\n"
      "        switch \"$argv[2]\"\n" +
      values_cases +
      "        end\n"
      "    end\n"
      "end\n\n"
      "function __quelm_at --description 'true at the command path $argv[1], with $argv[2] "
      "positional words after it when given'\n"
      "    set -l path ''\n"
      "    set -l npos 0\n"
      "    set -l skip 0\n"
      "    for w in (commandline -opc)[2..-1]\n"
      "        if test $skip = 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        if string match -q -- '-*' $w\n"
      "            if not string match -q -- '*=*' $w; and contains -- $w (string split ' ' -- "
      "(__quelm_words values \"$path\"))\n"
      "                set skip 1\n"
      "            end\n"
      "            continue\n"
      "        end\n"
      "        if test $npos = 0; and contains -- $w (string split ' ' -- (__quelm_words subs "
      "\"$path\"))\n"
      "            set path (string trim -- \"$path $w\")\n"
      "        else\n"
      "            set npos (math $npos + 1)\n"
      "        end\n"
      "    end\n"
      "    test \"$path\" = \"$argv[1]\"; or return 1\n"
      "    test (count $argv) -lt 2; or test $npos = $argv[2]\n"
      "end\n\n"
      "complete -c quelm -f\n";
  for (const auto& [path, c] : paths) {
    // Quoting twice keeps the condition one argument: "queue add" gives '__quelm_at \'queue
    // add\''. Without a count it holds after any number of positionals.
    const std::string at = fish_quote("__quelm_at " + fish_quote(path));
    // Subcommands are offered only before any positional word, the rule under which the path
    // grows.
    for (const auto& s : c->subcommands)
      out += "complete -c quelm -n " + fish_quote("__quelm_at " + fish_quote(path) + " 0") +
             " -a " + fish_quote(s.name) + (s.help.empty() ? "" : " -d " + fish_quote(s.help)) +
             "\n";
    for (const auto& o : c->options) {
      if (!o.positional.empty()) {
        // A choice list is offered only as the first positional word, while file positionals stay
        // open after others; other positional kinds add nothing.
        if (o.kind == ValueKind::Choices)
          out += "complete -c quelm -n " + fish_quote("__quelm_at " + fish_quote(path) + " 0") +
                 " -a " + fish_quote(join(o.choices)) + "\n";
        else if (o.kind == ValueKind::Files)
          out += "complete -c quelm -n " + at + " -F\n";
        continue;
      }
      std::string line = "complete -c quelm -n " + at;
      // --output gives -l output and -o gives -s o.
      for (const auto& n : o.names)
        line += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
      // -x wants a value and no files, so choices list their words and folders use
      // __fish_complete_directories; -r -F completes the value as a file.
      switch (o.kind) {
        case ValueKind::None:
          break;
        case ValueKind::Choices:
          line += " -x -a " + fish_quote(join(o.choices));
          break;
        case ValueKind::Files:
          line += " -r -F";
          break;
        case ValueKind::Dirs:
          line += " -x -a '(__fish_complete_directories)'";
          break;
        case ValueKind::Free:
          line += " -x";
          break;
      }
      if (!o.help.empty()) line += " -d " + fish_quote(o.help);
      out += line + "\n";
    }
  }
  return out;
}

std::string manual(const CommandDoc& top, const std::string& head, const std::string& tail) {
  std::string out = head;
  // Ensures .SH starts its own line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  // Left-aligned: a long list of choices leaves lines that cannot be justified.
  out += ".SH COMMANDS\n.ad l\n";
  // A list of choices may be longer than a line: "\\:" lets it break after each comma.
  auto choices = [](const OptionDoc& o) {
    std::vector<std::string> words;
    for (const auto& c : o.choices) words.push_back(roff(c));
    return "{" + join(words, ",\\:") + "}";
  };
  auto option_lines = [&](const OptionDoc& o) {
    // .TP takes the next line as the tag, with names in bold and the value in italics, and the
    // line after it as the indented body.
    std::string s = ".TP\n";
    if (o.positional.empty()) {
      std::vector<std::string> names;
      for (const auto& n : o.names) names.push_back("\\fB" + roff(n) + "\\fR");
      s += join(names, ", ");
      if (o.kind != ValueKind::None)
        s += " \\fI" + (o.kind == ValueKind::Choices ? choices(o) : roff(o.metavar)) + "\\fR";
    } else {
      s += "\\fI" + (o.kind == ValueKind::Choices ? choices(o) : roff(o.positional)) + "\\fR";
    }
    s += "\n" + roff(o.help.empty() ? "(no description)" : o.help);
    if (!o.default_text.empty()) s += " (default: " + roff(o.default_text) + ")";
    return s + "\n";
  };
  for (const auto& [path, c] : paths_of(top)) {
    // The program itself gets no subsection, so its options are left out.
    if (path.empty()) continue;
    out += ".SS \"quelm " + path + "\"\n";
    if (!c->help.empty()) out += roff(c->help) + "\n";
    // Positionals have no names and always stay; entries ending in --help are dropped.
    for (const auto& o : c->options)
      if (o.names.empty() || o.names.back() != "--help") out += option_lines(o);
  }
  // Justification returns for the hand-written tail, which also gets a final newline.
  out += ".ad b\n" + tail;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace quelm::cli::docs
