/*
 * Scores how demanding the user's recent prompts are and turns that score into a model tier, a
 * reasoning effort and a verdict on the thread's current model. recommend joins the three latest
 * typed prompts and matches the lower-cased text against the HEAVY, LIGHT and STUCK substring
 * lists through found. It then adjusts a score that starts at 1 for the length of the newest
 * prompt and for how many distinct files recent tool messages edited. tier_of reads the thread's
 * model name into the same three tiers so the two can be compared.
 */
#include "quelm/threads/advice.hpp"

#include <set>
#include <vector>

#include "quelm/base/text.hpp"

namespace quelm::threads::advice {

namespace {

// A word counts when it occurs anywhere in the lower-cased text; trailing
// spaces are part of the word.
const std::vector<std::string> HEAVY = {
    "architect",    "design",      "refactor", "migrat",   "root cause",  "race condition",
    "deadlock",     "concurren",   "security", "vulnerab", "performance", "optimi",
    "investigate",  "trade-off",   "tradeoff", "rewrite",  "debug",       "flaky",
    "intermittent", "memory leak", "plan ",    "approach", "why does",    "why is",
    "across the",   "end to end",  "schema"};
// Each match lowers the score, by 2 for one word and by 3 for two or three, and any match also
// cancels the STUCK bonus.
const std::vector<std::string> LIGHT = {
    "typo",   "rename",  "format",    "lint",  "comment",   "docstring", "commit message",
    "summar", "explain", "what does", "bump",  "changelog", "one-liner", "quick",
    "simple", "readme",  "wording",   "copy ", "colour",    "color",     "padding"};
// Any match adds 1, but only when no LIGHT word matched.
const std::vector<std::string> STUCK = {"still fail",  "still not", "doesn't work", "does not work",
                                        "didn't work", "again",     "traceback",    "exception",
                                        "error:",      "broken",    "regress"};

// A tool message whose first word, lower-cased, is one of these counts as a file edit, and the
// rest of its text names the file.
const std::set<std::string> FILE_TOOLS = {"edit", "write", "multiedit", "notebookedit",
                                          "apply_patch"};

// Indexed by tier 0 to 2, like the CLAUDE, CODEX and EFFORT tables in recommend.
const char* TIERS[] = {"light", "standard", "heavy"};

// The first `n` words of the list that occur in the text, in list order.
std::vector<std::string> found(const std::vector<std::string>& words, const std::string& text,
                               size_t n) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    // The cap is checked before each word, so earlier list entries win: with n of 3, a fourth word
    // that also occurs is never reported.
    if (out.size() == n) break;
    if (text.find(w) != std::string::npos) out.push_back(w);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    // Trailing spaces come off, so "plan " reads "plan" in a reason.
    std::string t = w;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out += t;
  }
  return out;
}

// 0 light, 1 standard, 2 heavy; -1 unknown.
int tier_of(const std::optional<std::string>& model) {
  // Light names are tested first, so a name holding both a light and a heavy word counts as light;
  // any other non-empty name counts as standard.
  if (!model || model->empty()) return -1;
  std::string m = text::lower(*model);
  if (m.find("haiku") != std::string::npos || m.find("mini") != std::string::npos ||
      m.find("nano") != std::string::npos)
    return 0;
  if (m.find("opus") != std::string::npos || m.find("fable") != std::string::npos) return 2;
  return 1;
}

std::string text_of(const Json& m) {
  const Json& t = json::get(m, "text");
  return t.is_string() ? t.get<std::string>() : std::string();
}

}  // namespace

Json recommend(const Json& messages, const std::string& provider,
               const std::optional<std::string>& model) {
  if (!messages.is_array()) return nullptr;
  std::vector<std::string> prompts;
  // Walks back from the newest message, so prompts holds at most three texts, newest first, and
  // prompts.front() is the latest one.
  for (auto it = messages.rbegin(); it != messages.rend() && prompts.size() < 3; ++it)
    if (json::get(*it, "role") == "user" && !text_of(*it).empty()) prompts.push_back(text_of(*it));
  if (prompts.empty()) return nullptr;
  std::string all;
  // Rebuilt oldest first so the prompts are searched in the order they were typed.
  for (auto it = prompts.rbegin(); it != prompts.rend(); ++it)
    all += (all.empty() ? "" : " ") + *it;
  all = text::lower(all);
  const std::string& last = prompts.front();
  size_t last_len = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so "é" adds 1.
  for (char c : last)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++last_len;

  int score = 1;
  Json reasons = Json::array();
  auto heavy = found(HEAVY, all, 3);
  if (!heavy.empty()) {
    score += heavy.size() == 1 ? 1 : 3;
    reasons.push_back("asks for " + joined(heavy));
  }
  auto light = found(LIGHT, all, 3);
  if (!light.empty()) {
    score -= light.size() == 1 ? 2 : 3;
    reasons.push_back("small job (" + joined(light) + ")");
  }
  if (last_len > 700) {
    score += 1;
    reasons.push_back("long, detailed prompt");
  } else if (last_len < 40 && heavy.empty()) {
    score -= 1;
    reasons.push_back("short prompt");
  }
  // Files edited lately, among the last 40 messages.
  std::set<std::string> edited;
  // Only the last 40 messages are scanned, and files are told apart by the text after the tool
  // word, so repeated edits of one file count once.
  size_t start = messages.size() > 40 ? messages.size() - 40 : 0;
  for (size_t i = start; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (json::get(m, "role") != "tool") continue;
    std::string t = text_of(m);
    size_t b = t.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) continue;
    size_t e = t.find_first_of(" \t\n\r\f\v", b);
    std::string first =
        text::lower(t.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (!FILE_TOOLS.count(first)) continue;
    std::string rest;
    if (e != std::string::npos) {
      size_t r = t.find_first_not_of(" \t\n\r\f\v", e);
      if (r != std::string::npos) rest = t.substr(r);
    }
    edited.insert(rest);
  }
  if (edited.size() >= 8) {
    score += 1;
    reasons.push_back(std::to_string(edited.size()) + " files edited lately");
  }
  if (!found(STUCK, all, 2).empty() && light.empty()) {
    score += 1;
    reasons.push_back("something is not working yet");
  }
  // Score to tier: 0 or below is light, 1 to 2 standard, 3 and up heavy. For example, "fix the
  // race condition, still fails" finds one heavy word (score 2) and no light word, takes no short
  // penalty because a heavy word matched, and gets 1 more for "still fail": score 3, heavy tier,
  // effort high.
  int tier = score <= 0 ? 0 : score <= 2 ? 1 : 2;
  const bool claude = provider == "claude";
  static const char* CLAUDE[] = {"haiku", "sonnet", "opus"};
  static const char* CODEX[] = {"a smaller, faster model", "your default model",
                                "your strongest model"};
  static const char* EFFORT[] = {"low", "medium", "high"};
  std::string effort = EFFORT[tier];
  // A score of 5 or more lifts a heavy effort above "high".
  if (tier == 2 && score >= 5) effort = claude ? "max" : "xhigh";
  int current = tier_of(model);
  // An unknown model gives "ok"; a thread on a heavier tier than proposed gets "lower", and one on
  // a lighter tier gets "higher".
  std::string verdict = current < 0 || current == tier ? "ok" : current > tier ? "lower" : "higher";
  if (reasons.empty()) reasons.push_back("ordinary coding request");
  return Json{{"model", claude ? CLAUDE[tier] : CODEX[tier]},
              {"effort", effort},
              {"tier", TIERS[tier]},
              {"reasons", reasons},
              {"verdict", verdict},
              {"score", score}};
}

}  // namespace quelm::threads::advice
