/*
 * Checks recommend. It reads a thread's messages and returns advice as one JSON object: a model
 * and effort worded for the provider, a tier, reasons, a verdict compared with the current model,
 * and a score. Each case pins the whole expected object, so any change to wording, reason order or
 * scoring fails here. The cases use typed user prompts and tool "Edit" lines as input. When no
 * typed prompt exists, the result is JSON null.
 */
#include "quelm/threads/advice.hpp"

#include <gtest/gtest.h>

namespace quelm::threads::advice {
namespace {

// Builds one message in the shape recommend reads. The timestamp is null because no case here
// depends on time.
Json msg(const std::string& role, const std::string& text) {
  return Json{{"role", role}, {"text", text}, {"ts", nullptr}};
}

// Adds two tool lines per file, so edits(8) holds 16 edit lines over 8 distinct paths. The
// expected "8 files edited lately" shows that a repeated path counts once.
Json edits(int files) {
  Json out = Json::array();
  for (int i = 0; i < files; ++i) {
    out.push_back(msg("tool", "Edit src/f" + std::to_string(i) + ".cpp"));
    out.push_back(msg("tool", "Edit src/f" + std::to_string(i) + ".cpp"));  // the same file again
  }
  return out;
}

TEST(Advice, ScoresPromptsAndRecentEdits) {
  struct Case {
    const char* name;
    Json messages;
    std::string provider;
    std::optional<std::string> model;
    Json want;  // model, effort, tier, reasons, verdict, score
  };
  const std::string design = "refactor the design of the schema for performance";
  // Seven hundred dots make the design prompt long enough for the "long, detailed prompt" reason.
  // Putting it after the 16 edit lines makes it the latest prompt.
  const std::string long_design = design + " " + std::string(700, '.');
  Json heavy_busy = edits(8);
  heavy_busy.push_back(msg("user", long_design));
  // With no model given, the verdict is "ok" for both providers, while a named model gets "lower"
  // or "higher". In the ordinary-request case there are four user prompts and only the last three
  // are scored. So the first prompt, "fix the typo", adds no small-job reason and the score stays
  // 1. The heavy case lists design, refactor, performance even though the prompt says "refactor"
  // first.
  std::vector<Case> cases = {
      {"a typo in the readme",
       Json::array({msg("user", "fix the typo in the readme")}),
       "claude",
       "claude-opus-4-5",
       {{"model", "haiku"},
        {"effort", "low"},
        {"tier", "light"},
        {"reasons", {"small job (typo, readme)", "short prompt"}},
        {"verdict", "lower"},
        {"score", -3}}},
      {"heavy words, first three in list order",
       Json::array({msg("user", design)}),
       "claude",
       "claude-sonnet-4-5",
       {{"model", "opus"},
        {"effort", "high"},
        {"tier", "heavy"},
        {"reasons", {"asks for design, refactor, performance"}},
        {"verdict", "higher"},
        {"score", 4}}},
      {"long prompt and eight files edited (Claude)",
       heavy_busy,
       "claude",
       std::nullopt,
       {{"model", "opus"},
        {"effort", "max"},
        {"tier", "heavy"},
        {"reasons",
         {"asks for design, refactor, performance", "long, detailed prompt",
          "8 files edited lately"}},
        {"verdict", "ok"},
        {"score", 6}}},
      {"the same on Codex",
       heavy_busy,
       "codex",
       "gpt-5-codex",
       {{"model", "your strongest model"},
        {"effort", "xhigh"},
        {"tier", "heavy"},
        {"reasons",
         {"asks for design, refactor, performance", "long, detailed prompt",
          "8 files edited lately"}},
        {"verdict", "higher"},
        {"score", 6}}},
      {"stuck",
       Json::array({msg("user", "it still fails again after the last change, see the log")}),
       "codex",
       "gpt-5-mini",
       {{"model", "your default model"},
        {"effort", "medium"},
        {"tier", "standard"},
        {"reasons", {"something is not working yet"}},
        {"verdict", "higher"},
        {"score", 2}}},
      {"stuck but small",
       Json::array({msg("user", "it still fails again: a typo somewhere in the module loader")}),
       "codex",
       std::nullopt,
       {{"model", "a smaller, faster model"},
        {"effort", "low"},
        {"tier", "light"},
        {"reasons", {"small job (typo)"}},
        {"verdict", "ok"},
        {"score", -1}}},
      {"an ordinary request over the last three prompts only",
       Json::array({msg("user", "fix the typo"), msg("user", "add the new endpoint for orders"),
                    msg("assistant", "done"), msg("user", "now wire it into the router please"),
                    msg("user", "and return 404 for unknown ids in the handler")}),
       "claude",
       "claude-sonnet-4-5",
       {{"model", "sonnet"},
        {"effort", "medium"},
        {"tier", "standard"},
        {"reasons", {"ordinary coding request"}},
        {"verdict", "ok"},
        {"score", 1}}},
      {"trailing spaces are part of words, not of the reasons",
       Json::array({msg("user", "copy the plan over to the new service, keep the names")}),
       "claude",
       "claude-3-5-haiku",
       {{"model", "haiku"},
        {"effort", "low"},
        {"tier", "light"},
        {"reasons", {"asks for plan", "small job (copy)"}},
        {"verdict", "ok"},
        {"score", 0}}},
  };
  // Whole objects are compared, so key names, reason order and the integer score must all match
  // exactly.
  for (const auto& c : cases)
    EXPECT_EQ(recommend(c.messages, c.provider, c.model), c.want) << c.name;
}

TEST(Advice, NoTypedPromptGivesNoAdvice) {
  // Assistant and tool lines never count as prompts, and an empty user text doesn't either. So
  // this call gets null even though a current model is given.
  EXPECT_TRUE(
      recommend(Json::array({msg("assistant", "hi"), msg("tool", "Bash ls"), msg("user", "")}),
                "claude", std::string("opus"))
          .is_null());
  EXPECT_TRUE(recommend(Json::array(), "codex", std::nullopt).is_null());
}

}  // namespace
}  // namespace quelm::threads::advice
