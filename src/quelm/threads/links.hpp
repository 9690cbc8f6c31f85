// Thread ids and the links built from them: the desktop apps' links, the
// terminal commands that resume a thread, and the plain web links that the
// page hands over from messages. Every id is checked against the plain-UUID
// form before it reaches a link or a command line.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "quelm/base/json.hpp"

namespace quelm::threads {

// Longest web link that is opened, in characters.
inline constexpr size_t WEB_URL_MAX = 2000;

// Whether `id` is a plain UUID: 8-4-4-4-12 hexadecimal digits joined by
// dashes, either letter case.
bool valid_id(std::string_view id);

// "claude://resume?session={id}" or "codex://threads/{id}"; absent for
// another provider or an id that is not valid.
std::optional<std::string> app_url(std::string_view provider, std::string_view id);

// The terminal command that resumes the thread ("claude --resume {id}",
// "codex resume {id}"), after "cd {folder} && " when the folder is known;
// absent without a valid id or a known provider.
std::optional<std::string> resume_cmd(std::string_view provider, std::string_view id,
                                      const std::optional<std::string>& cwd);

// The web link in a token (URL-safe Base64, padding optional, of UTF-8
// text), or absent: only http and https links that name a host, at most
// WEB_URL_MAX characters, without white space or control characters.
std::optional<std::string> web_url(std::string_view token);

// Opens the thread in its desktop app: {"ok": true}, or {"ok": false,
// "error": "bad session" | "could not open it"}. Never throws.
Json open_session(std::string_view provider, std::string_view id);

// Opens the web link of a token in the default browser: {"ok": true}, or
// {"ok": false, "error": "bad url" | "could not open it"}. Never throws.
Json open_web(std::string_view token);

}  // namespace quelm::threads
