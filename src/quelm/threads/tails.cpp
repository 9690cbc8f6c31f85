/*
 * Reads byte ranges from the start or end of log files and turns their lines and message contents
 * into display text. read_tail and first_line both go through read_range, which calls pread until
 * the range is filled or the file ends; read_tail splits the bytes into lines and drops a first
 * line that may be cut. object_line parses a line as a JSON object, typed_prompt and reply_text
 * pick text items out of a message content, and both end in clip, which normalizes line ends and
 * blank runs and cuts to a limit counted in code points by char_count and first_chars. brief
 * reduces a tool input to one line.
 */
#include "quelm/threads/tails.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quelm/base/files.hpp"
#include "quelm/base/text.hpp"

namespace quelm::threads {

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

std::string_view strip(std::string_view s) {
  size_t b = s.find_first_not_of(BLANKS);
  // An empty or all-blank text gives an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(BLANKS);
  return s.substr(b, e - b + 1);
}

// Reads [from, from + len) of the file; absent on a read error. A file that
// shrank meanwhile gives what is there.
std::optional<std::string> read_range(const std::string& path, int64_t from, int64_t len) {
  // O_NONBLOCK keeps the open from blocking on a FIFO or similar non-regular path.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // The buffer is sized for the whole range up front and cut afterwards to what pread delivered.
  std::string buf(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd.get(), buf.data() + got, static_cast<size_t>(len - got), from + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    // A zero read means end of file, e.g. the file shrank; the bytes gathered so far are returned.
    if (r == 0) break;
    got += r;
  }
  buf.resize(static_cast<size_t>(got));
  return buf;
}

bool harness_piece(std::string_view s) {
  std::string_view t = strip(s);
  // The test runs on the stripped text, so leading blanks do not hide a marker; e.g. "  <command>"
  // counts as a harness piece.
  return t.empty() || t[0] == '<' || t.rfind("Caveat:", 0) == 0 || t.rfind("# AGENTS.md", 0) == 0;
}

}  // namespace

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t seen = 0;
  // Returns at the lead byte of the (n+1)-th code point, so a multi-byte character is never split;
  // e.g. n = 2 over "aéb" returns "aé", three bytes. With n or fewer characters the whole text
  // comes back.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::optional<Tail> read_tail(const std::string& path, int64_t size, int64_t tail) {
  // The read starts `tail` bytes before `size`, or at 0 for a smaller file; e.g. size 300000 and
  // tail 262144 read from 37856.
  int64_t from = size > tail ? size - tail : 0;
  auto data = read_range(path, from, size - from);
  if (!data) return std::nullopt;
  Tail t;
  t.whole = from == 0;
  std::string_view d(*data);
  size_t start = 0;
  bool first = true;
  while (start < d.size()) {
    // A CRLF is consumed as one line end and yields no empty line, but a blank line between two
    // ends yields an empty string, and a final line end adds no empty line.
    size_t end = d.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = d.size();
    // With from > 0 the first piece may start mid-line, so it is skipped; the flag is cleared
    // after the first piece either way.
    if (!(first && from > 0)) t.lines.emplace_back(d.substr(start, end - start));
    first = false;
    start = end;
    if (start < d.size() && d[start] == '\r') ++start;
    if (start < d.size() && d[start] == '\n') ++start;
  }
  return t;
}

std::optional<std::string> first_line(const std::string& path) {
  // Read in growing pieces: a first line is usually a few kilobytes.
  std::string line;
  // Each round reads from where the collected text ends, with chunks of 64 KiB, 256 KiB, 1 MiB and
  // then the 2818048 bytes left below FIRST_LINE_MAX; reaching FIRST_LINE_MAX without a line end
  // ends the loop with no answer.
  for (int64_t chunk = 65536; static_cast<int64_t>(line.size()) < FIRST_LINE_MAX; chunk *= 4) {
    int64_t from = static_cast<int64_t>(line.size());
    auto data = read_range(path, from, std::min(chunk, FIRST_LINE_MAX - from));
    if (!data) return std::nullopt;
    size_t end = data->find_first_of("\r\n");
    if (end != std::string::npos) return line + data->substr(0, end);
    line += *data;
    // A short or empty read means the file ended inside its first line, so the text so far is
    // returned; an empty file gives an empty string rather than absent.
    if (data->empty() ||
        static_cast<int64_t>(data->size()) < std::min(chunk, FIRST_LINE_MAX - from))
      return line;  // the file ends within its first line
  }
  return std::nullopt;
}

std::optional<Json> object_line(std::string_view line) {
  std::string_view t = strip(line);
  // Only lines whose first non-blank character is '{' are parsed at all.
  if (t.empty() || t.front() != '{') return std::nullopt;
  auto v = json::parse(t);
  // A line with bytes that are not UTF-8 (a tool's binary output) is read
  // with those bytes replaced rather than lost.
  if (!v) {
    std::string fixed = text::valid_utf8(t);
    // The second parse runs only when the repair changed the text.
    if (fixed.size() != t.size() || fixed != t) v = json::parse(fixed);
  }
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

std::string clip(std::string_view in, size_t limit) {
  // Line ends as "\n", and no blanks before a line end.
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A CR before an LF is dropped and a lone CR becomes an LF, so each line end is one "\n";
    // spaces and tabs before each LF are removed as it is added.
    if (c == '\r') {
      if (i + 1 < in.size() && in[i + 1] == '\n') continue;
      c = '\n';
    }
    if (c == '\n')
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    s += c;
  }
  std::string_view t = strip(s);
  std::string out;
  out.reserve(t.size());
  size_t feeds = 0;
  for (char c : t) {
    // feeds counts consecutive LFs, and the third and later of a run are dropped, so "a\n\n\n\nb"
    // becomes "a\n\nb".
    feeds = c == '\n' ? feeds + 1 : 0;
    if (feeds <= 2) out += c;
  }
  // The limit counts code points; when cutting, trailing blanks of the cut part go before the
  // ellipsis is added, so the result holds at most limit + 1 characters.
  if (char_count(out) <= limit) return out;
  std::string cut = first_chars(out, limit);
  size_t e = cut.find_last_not_of(BLANKS);
  cut.resize(e == std::string::npos ? 0 : e + 1);
  return cut + "…";
}

std::optional<std::string> typed_prompt(const Json& content, size_t limit) {
  // The pieces are views into `content`, used only before this call returns.
  std::vector<std::string_view> pieces;
  if (content.is_string()) {
    pieces.emplace_back(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const Json& item : content) {
      const Json& type = json::get(item, "type");
      // Items of any other type are skipped; an item without a type never matches either string.
      if (type != "text" && type != "input_text") continue;
      const Json& t = json::get(item, "text");
      if (t.is_string()) pieces.emplace_back(t.get_ref<const std::string&>());
    }
  }
  std::string joined;
  for (std::string_view p : pieces) {
    // Harness pieces are dropped before joining, and the rest are stripped and joined with single
    // line feeds.
    if (harness_piece(p)) continue;
    if (!joined.empty()) joined += '\n';
    joined += strip(p);
  }
  if (joined.empty()) return std::nullopt;
  std::string out = clip(joined, limit);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> reply_text(const Json& content) {
  std::string joined;
  // Blank items are skipped and the rest are separated by one blank line.
  auto add = [&](const std::string& s) {
    std::string_view t = strip(s);
    if (t.empty()) return;
    if (!joined.empty()) joined += "\n\n";
    joined += t;
  };
  if (content.is_string()) {
    add(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const Json& item : content) {
      const Json& type = json::get(item, "type");
      if (type != "text" && type != "output_text") continue;
      const Json& t = json::get(item, "text");
      if (t.is_string()) add(t.get_ref<const std::string&>());
    }
  }
  if (joined.empty()) return std::nullopt;
  return clip(joined, REPLY_MAX);
}

std::string brief(const Json& input) {
  // Line breaks become spaces before the cut to TOOL_LINE_MAX code points; unlike clip, no
  // ellipsis is added.
  auto one_line = [](std::string s) {
    for (char& c : s)
      if (c == '\n' || c == '\r') c = ' ';
    return first_chars(s, TOOL_LINE_MAX);
  };
  const Json* v = &input;
  std::optional<Json> parsed;
  if (input.is_string()) {
    parsed = json::parse(input.get_ref<const std::string&>());
    // Text that does not parse as JSON is shown as it is; text that parses to something other than
    // an object falls to the check below and gives empty.
    if (!parsed) return one_line(input.get<std::string>());
    v = &*parsed;
  }
  if (!v->is_object()) return "";
  // Keys are tried in this order and the first with a non-empty string or non-empty array wins, an
  // empty value passing to the next key; e.g. {"path": "a", "command": "ls"} gives "ls".
  for (const char* key : {"command", "cmd", "file_path", "path", "pattern", "url", "query",
                          "description", "prompt"}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    if (it->is_string() && !it->get_ref<const std::string&>().empty())
      return one_line(it->get<std::string>());
    if (it->is_array() && !it->empty()) {
      std::string joined;
      for (const Json& w : *it) {
        if (!joined.empty()) joined += ' ';
        // Array items are joined with spaces, non-strings written with json::dump.
        joined += w.is_string() ? w.get<std::string>() : json::dump(w);
      }
      return one_line(joined);
    }
  }
  return "";
}

}  // namespace quelm::threads
