// Builders of the agents' log lines that the thread views read: Claude Code
// transcript lines and Codex rollout lines, as JSON text without the line
// feed. Times are epoch seconds written as ISO text, as the agents write them.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"

namespace quelm::testing::logs {

// The "+00:00" suffix of iso_utc is cut at 19 characters and replaced by milliseconds and "Z". For
// example, 1700000000.2345 gives a fraction of 234.5 ms, which lround makes ".235". The "% 1000"
// keeps the field at three digits.
inline std::string when(double ts) {
  // Milliseconds, as the agents write them.
  double whole = std::floor(ts);
  std::string iso = util::iso_utc(whole);  // "YYYY-MM-DDTHH:MM:SS+00:00"
  // ".%03d" needs five bytes including the terminator, so eight is enough.
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(std::lround((ts - whole) * 1000)) % 1000);
  return iso.substr(0, 19) + ms + "Z";
}

// A Claude Code line; `extra` members are added last (isMeta, isSidechain,
// entrypoint...).
inline std::string claude(const std::string& type, const std::string& session,
                          const std::string& cwd, double ts, const Json& message,
                          const Json& extra = Json::object()) {
  Json line = {{"type", type},        {"sessionId", session},  {"cwd", cwd},
               {"gitBranch", "main"}, {"timestamp", when(ts)}, {"message", message}};
  // Extra members are written after the fixed ones, so a key such as "gitBranch" in `extra`
  // replaces the default "main".
  for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
  return line.dump();
}

inline std::string claude_prompt(const std::string& session, const std::string& cwd, double ts,
                                 const Json& content, const Json& extra = Json::object()) {
  return claude("user", session, cwd, ts, {{"role", "user"}, {"content", content}}, extra);
}

inline std::string claude_reply(const std::string& session, const std::string& cwd, double ts,
                                const Json& content, const std::string& model = "claude-sonnet-4-5",
                                const Json& usage = nullptr, const Json& extra = Json::object()) {
  Json message = {{"role", "assistant"}, {"model", model}, {"content", content}};
  // The usage member is left out entirely unless a non-null value is passed.
  if (!usage.is_null()) message["usage"] = usage;
  return claude("assistant", session, cwd, ts, message, extra);
}

inline Json tool_use(const std::string& name, const Json& input) {
  // This returns a one-block content array. Its fixed id "toolu_1" is the tool_use_id that
  // tool_result writes, so a use and its result always pair up.
  return Json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", input}}});
}

inline Json tool_result(const std::string& out) {
  return Json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", out}}});
}

// Codex rollout lines.
inline std::string codex(const std::string& type, double ts, const Json& payload) {
  return Json{{"timestamp", when(ts)}, {"type", type}, {"payload", payload}}.dump();
}

inline std::string codex_meta(const std::string& id, const std::string& cwd, double ts,
                              const std::string& source = "cli",
                              const std::string& originator = "codex_cli_rs") {
  return codex("session_meta", ts,
               {{"id", id}, {"cwd", cwd}, {"source", source}, {"originator", originator}});
}

inline std::string codex_event(const std::string& kind, double ts, Json payload = Json::object()) {
  // This overwrites any "type" already in `payload` with `kind`.
  payload["type"] = kind;
  return codex("event_msg", ts, payload);
}

inline std::string codex_message(const std::string& role, const std::string& text, double ts) {
  // The user role gets an "input_text" block and every other role gets "output_text".
  return codex(
      "response_item", ts,
      {{"type", "message"},
       {"role", role},
       {"content",
        Json::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}});
}

// `arguments` goes in as a JSON text string rather than an object, and call_id is fixed at "c1".
inline std::string codex_call(const std::string& name, const std::string& arguments, double ts) {
  return codex(
      "response_item", ts,
      {{"type", "function_call"}, {"name", name}, {"arguments", arguments}, {"call_id", "c1"}});
}

// Output tokens are fixed at 10, and only input and the context window vary.
inline std::string codex_tokens(double input, double window, double ts) {
  return codex_event("token_count", ts,
                     {{"info",
                       {{"last_token_usage", {{"input_tokens", input}, {"output_tokens", 10}}},
                        {"model_context_window", window}}}});
}

}  // namespace quelm::testing::logs
