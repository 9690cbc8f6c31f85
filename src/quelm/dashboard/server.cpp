/*
 * Serves the dashboard over a separately loaded HTTP module, whose C callbacks reach a shared Impl
 * through a heap-held shared_ptr. Every request first goes through pre(), which checks the Host
 * header and answers a GET fully through get(): either the page file, or the route function over a
 * read-only store. A POST is resolved against the ActionMap (exact paths first, then the fixed
 * regex patterns) and checked for media type, origin and Content-Length. It then runs at once, or
 * after the module has read its body, when post() resolves it again and run_action() parses the
 * JSON. guarded() wraps each callback so that any exception becomes a 500 answer. serve() builds
 * the store, hands SIGINT and SIGTERM to a waiter thread that stops the server, and ends the
 * process at once when a request outlives the grace period.
 */
#include "quelm/dashboard/server.hpp"

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "quelm/base/error.hpp"
#include "quelm/base/files.hpp"
#include "quelm/base/log.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/dashboard/httpd.hpp"
#include "quelm/dashboard/httpd_loader.hpp"
#include "quelm/guard/guard.hpp"
#include "quelm/threads/links.hpp"

namespace quelm::dashboard::server {

namespace fs = std::filesystem;

namespace {

// One POST path pattern. name is the key looked up in ActionMap::patterns, limit is the largest
// Content-Length accepted, and parses_body says whether the body is handed to the action as JSON.
struct Pattern {
  const char* name;
  const Regex* re;
  size_t limit;
  bool parses_body;
};

// Built once, on the first call, as function-local statics; resolve() takes the first entry whose
// regex fully matches.
const std::vector<Pattern>& patterns() {
  static const Regex open_re(R"(^/api/open/(claude|codex)/([0-9a-fA-F-]{36})$)");
  static const Regex web_re(R"(^/api/open/web/([A-Za-z0-9_-]{1,2800})$)");
  static const Regex reply_re(R"(^/api/thread/(claude|codex)/([0-9a-fA-F-]{36})/(send|cancel)$)");
  static const Regex compact_re(R"(^/api/thread/codex/([0-9a-fA-F-]{36})/compact$)");
  // Group 1 is the whole tail. For "/api/queue/42/cancel" group 2 is "42" and group 3 is "cancel";
  // for "/api/queue/add" groups 2 and 3 are unmatched.
  static const Regex queue_re(
      R"(^/api/queue/(add|settings|(?:(\d{1,9})/(cancel|remove|conditions)))$)");
  // Only "reply" and "queue" allow MAX_BODY (65536 bytes) and parse the body; the others allow
  // MAX_OTHER_BODY (4096) and their actions get an empty object.
  static const std::vector<Pattern> all = {
      {"open", &open_re, MAX_OTHER_BODY, false}, {"web", &web_re, MAX_OTHER_BODY, false},
      {"reply", &reply_re, MAX_BODY, true},      {"compact", &compact_re, MAX_OTHER_BODY, false},
      {"queue", &queue_re, MAX_BODY, true},
  };
  return all;
}

// What a POST path resolves to.
struct Resolved {
  // A Resolved returned by resolve() has exactly one of action and pattern set.
  const Action* action = nullptr;
  const PatternAction* pattern = nullptr;
  Regex::Groups groups;
  size_t limit = MAX_OTHER_BODY;
  bool parses_body = false;
};

// An exact path wins over the patterns. A path that matches a pattern whose name has no handler in
// the map is not found, and no later pattern is tried.
std::optional<Resolved> resolve(const ActionMap& map, const std::string& path) {
  Resolved r;
  if (auto it = map.exact.find(path); it != map.exact.end()) {
    r.action = &it->second;
    r.parses_body = it->second.wants_body;
    // The feedback path alone may carry up to MAX_FEEDBACK_BODY (9437184 bytes); every other exact
    // action is capped at 4096.
    r.limit = path == "/api/sync/feedback" ? MAX_FEEDBACK_BODY : MAX_OTHER_BODY;
    return r;
  }
  if (map.empty()) return std::nullopt;
  for (const Pattern& p : patterns()) {
    auto m = p.re->full_match(path);
    if (!m) continue;
    auto h = map.patterns.find(p.name);
    if (h == map.patterns.end()) return std::nullopt;
    r.pattern = &h->second;
    r.groups = std::move(*m);
    r.limit = p.limit;
    r.parses_body = p.parses_body;
    return r;
  }
  return std::nullopt;
}

// Drops the port before comparing: "localhost:8080" gives "localhost" and "[::1]:8080" gives
// "[::1]". A missing Host gives "" and is refused. The comparison is case-sensitive, so
// "LOCALHOST" is refused too.
bool loopback_host(const std::string& host) {
  std::string name;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    // Without a closing bracket the whole value is compared, and it can only match if it is
    // exactly one of the three names.
    name = close == std::string::npos ? host : host.substr(0, close + 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// Both directions only point at the other side's bytes, so the viewed storage must outlive every
// use of the result.
std::string_view view(quelm_httpd_text t) { return {t.data, t.size}; }
constexpr quelm_httpd_text text(std::string_view s) { return {s.data(), s.size()}; }

// The library's case-insensitive comparison of header names.
bool same_name(std::string_view a, std::string_view b) {
  // Strings of different lengths never compare equal; the unsigned char cast keeps std::tolower
  // defined for bytes above 127.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A request as the HTTP module hands it over.
struct Request {
  // Held by reference: a Request must not outlive the module's request, although method and path
  // are copied into strings.
  const quelm_httpd_request& raw;
  std::string method;
  std::string path;

  explicit Request(const quelm_httpd_request& r)
      : raw(r), method(view(r.method)), path(view(r.path)) {}

  // A linear scan that returns the first field with the name, so a repeated header counts only
  // once.
  const quelm_httpd_field* find_header(std::string_view name) const {
    for (size_t i = 0; i < raw.header_count; ++i)
      if (same_name(view(raw.headers[i].name), name)) return &raw.headers[i];
    return nullptr;
  }
  bool has_header(std::string_view name) const { return find_header(name) != nullptr; }
  // The first value of the header; empty when there is none.
  std::string header(std::string_view name) const {
    const quelm_httpd_field* f = find_header(name);
    return f ? std::string(view(f->value)) : std::string();
  }
};

// The answer being made for a request.
struct Response {
  const quelm_httpd_api& httpd;
  quelm_httpd_response* res;
};

void answer(const Response& res, int status, std::string_view body, const char* type) {
  res.httpd.respond(res.res, status, text(body), type);
}

// Always answers 200. The value goes through api::clean first, and NaN or infinite numbers are
// written as null, so the dump never fails on them.
void answer_json(const Response& res, const Json& v) {
  json::DumpOptions o;
  o.non_finite = json::NonFinite::Null;
  answer(res, 200, json::dump(dashboard::api::clean(v), o), "application/json");
}

// The answer to a failure without a text of its own, or whose report failed.
constexpr std::string_view INTERNAL_ERROR = R"({"error": "InternalError"})";

// Static storage, so the pointers the module receives in the constructor's config stay valid for
// the whole run.
constexpr quelm_httpd_field DEFAULT_HEADERS[] = {
    {text("Cache-Control"), text("no-store")},
    {text("X-Content-Type-Options"), text("nosniff")},
    {text("Content-Security-Policy"), text(CSP)},
    {text("Server"), text("quelm")},
};

}  // namespace

// For an executable at /usr/bin/quelm it tries /usr/bin/resources/dashboard.html, then
// /usr/share/quelm/dashboard.html. Where /proc/self/exe cannot be read, or neither file exists, it
// returns the build-time resource folder without checking that the file is there.
fs::path page_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& cand :
         {exe.parent_path() / "resources" / "dashboard.html",
          exe.parent_path().parent_path() / "share" / "quelm" / "dashboard.html"}) {
      // An error from exists() only sets ec and counts as "not there".
      if (fs::exists(cand, ec)) return cand;
    }
  }
  return fs::path(QUELM_RESOURCE_DIR) / "dashboard.html";
}

struct Server::Impl {
  const quelm_httpd_api* httpd = nullptr;
  ActionMap actions;
  RouteFn route;
  // The store opened read-only by each GET; each one opens its own connection.
  fs::path db;
  // The port actually bound, which differs from the requested one when 0 was asked for.
  int port = 0;
  log::Logger logger{2, "quelm.server"};

  // The exception's text goes only to the log; the client sees just the error kind in the JSON
  // body.
  void fail(const Response& res, const std::string& what, const std::exception& e) {
    logger.error(what + " failed: " + error_kind(e) + ": " + e.what());
    answer(res, 500, json::dump(Json{{"error", error_kind(e)}}), "application/json");
  }

  // Answers the request, or asks for its body to be read first (then post() runs).
  quelm_httpd_route pre(const Request& req, const Response& res) {
    // Checked before the method and the path, so a foreign Host is refused even for a path that
    // does not exist.
    if (!loopback_host(req.header("Host"))) {
      answer(res, 403, "forbidden host", "text/plain");
      return QUELM_HTTPD_ANSWERED;
    }
    // A GET is answered here in full, so the module is never asked to read a GET body.
    if (req.method == "GET") {
      get(req, res);
      return QUELM_HTTPD_ANSWERED;
    }
    if (req.method != "POST") {
      answer(res, 404, "not found", "text/plain");
      return QUELM_HTTPD_ANSWERED;
    }
    // Resolved before the header checks, so an unknown path gets 404 rather than 403.
    auto r = resolve(actions, req.path);
    if (!r) {
      answer(res, 404, "not found", "text/plain");
      return QUELM_HTTPD_ANSWERED;
    }
    // The media type is the part before ';', trimmed: "application/json; charset=utf-8" gives
    // "application/json". A missing Content-Type gives "" and is refused.
    std::string type =
        text::trim(req.header("Content-Type").substr(0, req.header("Content-Type").find(';')));
    if (type != "application/json" ||
        (req.has_header("Origin") && req.header("Origin") != "http://" + req.header("Host"))) {
      answer(res, 403, "forbidden", "text/plain");
      return QUELM_HTTPD_ANSWERED;
    }
    size_t length = 0;
    try {
      if (req.has_header("Content-Length")) {
        std::string raw = text::trim(req.header("Content-Length"));
        auto n = text::parse_float(raw);
        // Parsed as a number, then also required to be digits only, so "1e3", "-1" and "1.5" are
        // refused. The refusal is thrown and answered as a 500 through fail().
        if (!n || raw.find_first_not_of("0123456789") != std::string::npos)
          throw std::invalid_argument("bad Content-Length: " + raw);
        // Compared as a double, so even a 30-digit length gets 413 here; the size_t cast below
        // only sees values up to the limit.
        if (*n > static_cast<double>(r->limit)) {
          answer(res, 413, "too large", "text/plain");
          return QUELM_HTTPD_ANSWERED;
        }
        length = static_cast<size_t>(*n);
      }
    } catch (const std::exception& e) {
      fail(res, "POST " + req.path, e);
      return QUELM_HTTPD_ANSWERED;
    }
    if (length == 0) {
      // Nothing to read: run the action here, so that a POST without a
      // length is never left waiting for a body that does not come.
      run_action(req.path, *r, "", res);
      return QUELM_HTTPD_ANSWERED;
    }
    // The module reads the body, then calls with_body(), which runs post().
    return QUELM_HTTPD_READ_BODY;
  }

  void get(const Request& req, const Response& res) {
    try {
      if (req.path == "/" || req.path == "/index.html") {
        // Read from disk on every request, so a changed page file is served without a restart.
        auto page = files::read(page_path());
        if (!page)
          throw std::runtime_error("the page file " + page_path().string() + " cannot be read");
        answer(res, 200, *page, "text/html; charset=utf-8");
        return;
      }
      dashboard::api::Query q;
      // Empty values are skipped and the first non-empty value of a name wins: "?a=&a=2&a=3" gives
      // a=2.
      for (size_t i = 0; i < req.raw.param_count; ++i) {
        std::string k(view(req.raw.params[i].name)), v(view(req.raw.params[i].value));
        if (v.empty() || q.count(k)) continue;
        q[k] = v;
      }
      Json result;
      {
        // The scope closes the read-only store before the result is dumped and sent.
        store::Store st(db, store::Access::ReadOnly);
        result = route(st, req.path, q);
      }
      answer_json(res, result);
    } catch (const NotFound&) {
      answer(res, 404, "not found", "text/plain");
    } catch (const std::exception& e) {
      fail(res, "GET " + req.path, e);
    }
  }

  void run_action(const std::string& path, const Resolved& r, std::string_view raw_body,
                  const Response& res) {
    try {
      // An empty body, or one whose path does not parse bodies, leaves an empty object. A valid
      // JSON value that is not an object is also replaced by the empty object.
      Json body = Json::object();
      if (r.parses_body && !raw_body.empty()) {
        auto j = json::parse(raw_body);
        // Invalid JSON is answered as a 500 through fail(), not as a 400.
        if (!j) throw std::invalid_argument("the request body is not valid JSON");
        if (j->is_object()) body = std::move(*j);
      }
      Json result = r.action ? r.action->run(body) : (*r.pattern)(r.groups, body);
      answer_json(res, result);
    } catch (const std::exception& e) {
      fail(res, "POST " + path, e);
    }
  }

  void post(const Request& req, const Response& res) {
    // Only the request crosses from pre() to post(). The map is set only in the constructor, so
    // this finds what pre() found.
    auto r = resolve(actions, req.path);
    if (!r) {
      answer(res, 404, "not found", "text/plain");
      return;
    }
    run_action(req.path, *r, view(req.raw.body), res);
  }

  // Runs `handle`; a failure that escapes it is answered here, as a failure
  // of "<method> <path>". Nothing is thrown back into the HTTP module.
  template <typename Handle>
  void guarded(quelm_httpd_text method, quelm_httpd_text path, quelm_httpd_response* out,
               Handle&& handle) noexcept {
    // The inner catch answers ordinary exceptions through fail(). The outer catch(...) takes a
    // non-standard exception, or one thrown by fail() itself, and sends the fixed INTERNAL_ERROR.
    // Since the function is noexcept, anything escaping would terminate the process.
    const Response res{*httpd, out};
    try {
      try {
        handle(res);
      } catch (const std::exception& e) {
        fail(res, std::string(view(method)) + " " + std::string(view(path)), e);
      }
      return;
    } catch (...) {
    }
    answer(res, 500, INTERNAL_ERROR, "application/json");
  }
};

namespace {

// The callbacks the HTTP module calls; `ctx` holds the server's Impl.
Server::Impl& impl_of(void* ctx) { return **static_cast<std::shared_ptr<Server::Impl>*>(ctx); }

quelm_httpd_route before_body(void* ctx, const quelm_httpd_request* request,
                              quelm_httpd_response* response) noexcept {
  // Starts as ANSWERED so that, when pre() throws, the module is told the request was answered by
  // guarded()'s 500.
  quelm_httpd_route route = QUELM_HTTPD_ANSWERED;
  impl_of(ctx).guarded(request->method, request->path, response, [&](const Response& res) {
    route = impl_of(ctx).pre(Request(*request), res);
  });
  return route;
}

void with_body(void* ctx, const quelm_httpd_request* request,
               quelm_httpd_response* response) noexcept {
  impl_of(ctx).guarded(request->method, request->path, response,
                       [&](const Response& res) { impl_of(ctx).post(Request(*request), res); });
}

// Called with the module's own failure text. A null text gets a bare 500 and nothing is logged.
void failed(void* ctx, quelm_httpd_text method, quelm_httpd_text path, const char* what,
            quelm_httpd_response* response) noexcept {
  Server::Impl& s = impl_of(ctx);
  if (!what) {  // a failure without a text: not logged
    answer(Response{*s.httpd, response}, 500, INTERNAL_ERROR, "application/json");
    return;
  }
  // Rethrows the text inside guarded(), so it is logged as "<method> <path> failed: ..." and
  // answered like any other failure.
  s.guarded(method, path, response, [&](const Response&) { throw std::runtime_error(what); });
}

// Frees the heap copy of the shared_ptr. Impl itself goes away with the last copy, which may be
// later than ~Server().
void release(void* ctx) noexcept { delete static_cast<std::shared_ptr<Server::Impl>*>(ctx); }

}  // namespace

Server::Server(int port, ActionMap actions, RouteFn route, std::optional<fs::path> db,
               Limits limits)
    : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.actions = std::move(actions);
  s.route = std::move(route);
  // Without a given path, the store is quelm.db in util::home().
  s.db = db ? *db : util::home() / "quelm.db";
  httpd_ = &dashboard::httpd();
  s.httpd = httpd_;

  // The module's own payload cap is the largest per-path limit, so it never cuts short a body that
  // pre() admitted.
  const quelm_httpd_config config{
      .default_headers = DEFAULT_HEADERS,
      .default_header_count = std::size(DEFAULT_HEADERS),
      .payload_max_length = MAX_FEEDBACK_BODY,
      .shutdown_grace_ms = SHUTDOWN_GRACE_MS,
      .max_requests = limits.max_requests,
      .max_connections = limits.max_connections,
      .head_timeout_ms = limits.head_timeout_ms,
      .io_timeout_ms = limits.io_timeout_ms,
  };
  // A heap copy of impl_ that the module holds as ctx and hands back to release().
  auto* ctx = new std::shared_ptr<Impl>(impl_);
  const quelm_httpd_handlers handlers{
      .ctx = ctx,
      .before_body = &before_body,
      .with_body = &with_body,
      .failed = &failed,
      .release = &release,
  };
  quelm_httpd_error error{};
  handle_ = httpd_->open(&config, &handlers, &error);
  if (!handle_) {
    // The module did not take ctx when open() failed, so it is freed here.
    delete ctx;
    throw std::runtime_error(std::string("cannot make the HTTP server: ") + error.text);
  }
  // Returns the bound port, or a negative value on failure; port 0 lets the system pick a free
  // one.
  const int bound = httpd_->bind(handle_, "127.0.0.1", port);
  if (bound < 0) {
    httpd_->close(handle_);
    if (port == 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                             " (is the port in use?)");
  }
  s.port = bound;
}

Server::~Server() {
  // Stops serving before closing the handle.
  httpd_->stop(handle_);
  httpd_->close(handle_);
}

int Server::port() const { return impl_->port; }

void Server::run() {
  quelm_httpd_error error{};
  // Blocks until stop() is called, then the module's grace period passes.
  if (httpd_->listen(handle_, &error) != 0) throw std::runtime_error(error.text);
}

void Server::stop() { httpd_->stop(handle_); }

size_t Server::running_requests() const { return httpd_->running(handle_); }

std::unique_ptr<Server> make_server(int port, ActionMap actions) {
  return std::make_unique<Server>(port, std::move(actions));
}

// Only the "open" and "web" patterns get handlers here, so the reply, compact and queue paths
// resolve to nothing and get 404.
ActionMap ui_actions() {
  ActionMap m;
  m.exact["/api/connect/claude"] =
      Action{[](const Json&) { return collect::claude_api::LOGIN.start(); }};
  // The only action made here that takes the request body.
  m.exact["/api/prefs"] =
      Action{[](const Json& body) { return dashboard::api::set_ui_prefs(body); }, true};
  // Guard actions are added before the Codex ones, so a path both define ends up with the Codex
  // action.
  for (auto& [path, op] : guard::actions())
    m.exact[path] = Action{[op = op](const Json&) { return op(); }};
  for (auto& [path, op] : collect::codex_api::actions())
    m.exact[path] = Action{[op = op](const Json&) { return op(); }};
  m.patterns["open"] = [](const Regex::Groups& g, const Json&) {
    // Group 1 is the provider and group 2 the 36-character session id; both always take part in a
    // match.
    return threads::open_session(g[1].value_or(""), g[2].value_or(""));
  };
  m.patterns["web"] = [](const Regex::Groups& g, const Json&) {
    return threads::open_web(g[1].value_or(""));
  };
  return m;
}

int serve(int port, bool open_browser) {
  // Made (or upgraded) here, so that the requests' read-only openings find
  // it; a store that can only be read is served as it is.
  { store::Store st(std::nullopt, store::Access::WriteIfPossible); }
  // Ctrl-C and SIGTERM are taken by a thread of their own, which stops the
  // server; request threads never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the Server and the waiter are made, because new threads inherit the signal
  // mask, so only sigwait() takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Server srv(port, ui_actions());
  // Uses srv.port(), so the printed address is right when port 0 was asked for.
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
  std::cout << "quelm dashboard at " << url
            << "  (loopback only; database opened read-only, actions listed in the README; Ctrl-C "
               "to stop)"
            << std::endl;
  if (open_browser) {
    process::Options o;
    o.timeout = 10;
#if defined(__APPLE__)
    process::run({"open", url}, o);
#else
    process::run({"xdg-open", url}, o);
#endif
  }
  // Captures srv and set by reference; it is joined before either goes out of scope.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    srv.stop();
    // The children end with the server; a request waiting for one (a Codex
    // redeem waits for its app-server) then ends at once and is answered.
    process::end_children(CHILD_GRACE_S);
  });
  // run()'s exception is held so the waiter can be woken and joined first; destroying a joinable
  // std::thread would call std::terminate.
  std::exception_ptr failure;
  try {
    srv.run();
  } catch (...) {
    failure = std::current_exception();
  }
  // Wakes the signal waiter when serving ended otherwise, so that it ends the
  // children too; it takes SIGTERM through sigwait.
  pthread_kill(waiter.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  // After join the waiter has stopped the server and ended the children, whichever way serving
  // ended.
  waiter.join();
  if (failure) std::rethrow_exception(failure);
  if (srv.running_requests() > 0) {
    // A request outlived the grace period. Its thread keeps the server's
    // state alive, but returning would destroy the program's static objects
    // under it: the process ends here instead, without running their
    // destructors. It was a requested stop all the same.
    std::cout.flush();
    // _Exit() flushes nothing, so every C stream is flushed first.
    std::fflush(nullptr);
    // _Exit() skips atexit handlers and static destructors, which an abandoned request thread may
    // still be using.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace quelm::dashboard::server
