// A proposed model tier and reasoning effort for the thread in the
// conversation view, scored from the last prompts the user typed and the
// recent tool calls against fixed word lists. Only the model can be compared
// with the thread's own: the logs do not record the effort a thread runs at.
#pragma once
#include <optional>
#include <string>

#include "quelm/base/json.hpp"

namespace quelm::threads::advice {

// {model, effort, tier, reasons, verdict, score} over the conversation
// view's messages ({role, text, ts}, oldest first); null when they hold no
// typed prompt.
Json recommend(const Json& messages, const std::string& provider,
               const std::optional<std::string>& model);

}  // namespace quelm::threads::advice
