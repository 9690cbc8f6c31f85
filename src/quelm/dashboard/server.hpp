// The dashboard's HTTP server on 127.0.0.1: the page, the GET API and a
// fixed list of named POST actions, behind host, origin, media-type and
// body-length checks. Every request runs on its own thread; every GET opens
// its own read-only store connection. The HTTP protocol itself is spoken by
// the HTTP module (dashboard/httpd.hpp), loaded when the first server is made.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quelm/base/json.hpp"
#include "quelm/base/regex.hpp"
#include "quelm/dashboard/api.hpp"

struct quelm_httpd_api;
struct quelm_httpd_server;

namespace quelm::dashboard::server {

inline constexpr size_t MAX_BODY = 65536;
inline constexpr size_t MAX_FEEDBACK_BODY = 9437184;
inline constexpr size_t MAX_OTHER_BODY = 4096;
inline constexpr const char* CSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src "
    "'self'; img-src "
    "'self' data:";

// A named action: answers JSON-ready data. Actions that take the body get the
// request's JSON object (an empty object when the body is empty or not an object).
struct Action {
  std::function<Json(const Json& body)> run;
  bool wants_body = false;
};

// The operations behind the path patterns, by pattern name ("open", "web",
// "reply", "compact", "queue"); each gets the pattern's groups (group 0 is
// the whole path) and the body map.
using PatternAction = std::function<Json(const Regex::Groups& groups, const Json& body)>;

struct ActionMap {
  std::map<std::string, Action> exact;
  std::map<std::string, PatternAction> patterns;
  bool empty() const { return exact.empty() && patterns.empty(); }
};

using RouteFn =
    std::function<Json(store::Store&, const std::string&, const dashboard::api::Query&)>;

// How long stopping waits for requests still running. A request still
// running afterwards (a Codex redeem waits for its app-server for up to 25
// seconds) is abandoned: it keeps what it uses alive until it ends.
inline constexpr unsigned SHUTDOWN_GRACE_MS = 2000;

class Server {
 public:
  // Binds 127.0.0.1:port (0 picks a free port); throws std::runtime_error
  // when the port cannot be bound or the HTTP module cannot be loaded. `db`
  // defaults to quelm.db in the data folder.
  Server(int port, ActionMap actions, RouteFn route = dashboard::api::route,
         std::optional<std::filesystem::path> db = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Serves until stop() is called (from any thread, also before run()), then
  // waits up to SHUTDOWN_GRACE_MS for the requests still running.
  void run();
  void stop();
  // Requests that have not ended (after run() returned: the abandoned ones).
  size_t running_requests() const;

  struct Impl;

 private:
  // Shared with the HTTP module, which keeps it while a request runs.
  std::shared_ptr<Impl> impl_;
  const quelm_httpd_api* httpd_ = nullptr;
  quelm_httpd_server* handle_ = nullptr;
};

std::unique_ptr<Server> make_server(int port = 0, ActionMap actions = {});

// The named actions of the dashboard.
ActionMap ui_actions();

// `quelm serve`: creates or migrates the database, listens, prints the
// address, optionally opens it in the browser; returns on Ctrl-C.
int serve(int port, bool open_browser);

// The page file, read from the program's own files.
std::filesystem::path page_path();

}  // namespace quelm::dashboard::server
