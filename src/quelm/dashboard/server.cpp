#include "quelm/dashboard/server.hpp"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "quelm/base/error.hpp"
#include "quelm/base/files.hpp"
#include "quelm/base/log.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/guard/guard.hpp"

namespace quelm::server {

namespace fs = std::filesystem;

namespace {

struct Pattern {
  const char* name;
  const Regex* re;
  size_t limit;
  bool parses_body;
};

const std::vector<Pattern>& patterns() {
  static const Regex open_re(R"(^/api/open/(claude|codex)/([0-9a-fA-F-]{36})$)");
  static const Regex web_re(R"(^/api/open/web/([A-Za-z0-9_-]{1,2800})$)");
  static const Regex reply_re(R"(^/api/thread/(claude|codex)/([0-9a-fA-F-]{36})/(send|cancel)$)");
  static const Regex compact_re(R"(^/api/thread/codex/([0-9a-fA-F-]{36})/compact$)");
  static const Regex queue_re(
      R"(^/api/queue/(add|settings|(?:(\d{1,9})/(cancel|remove|conditions)))$)");
  static const std::vector<Pattern> all = {
      {"open", &open_re, MAX_OTHER_BODY, false}, {"web", &web_re, MAX_OTHER_BODY, false},
      {"reply", &reply_re, MAX_BODY, true},      {"compact", &compact_re, MAX_OTHER_BODY, false},
      {"queue", &queue_re, MAX_BODY, true},
  };
  return all;
}

// What a POST path resolves to.
struct Resolved {
  const Action* action = nullptr;
  const PatternAction* pattern = nullptr;
  Regex::Groups groups;
  size_t limit = MAX_OTHER_BODY;
  bool parses_body = false;
};

std::optional<Resolved> resolve(const ActionMap& map, const std::string& path) {
  Resolved r;
  if (auto it = map.exact.find(path); it != map.exact.end()) {
    r.action = &it->second;
    r.parses_body = it->second.wants_body;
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

bool loopback_host(const std::string& host) {
  std::string name;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    name = close == std::string::npos ? host : host.substr(0, close + 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// One thread per connection; shutdown waits (briefly) for the ones in flight.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lk(mu_);
      --active_;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

void answer(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_content(body, type);
}

void answer_json(httplib::Response& res, const Json& v) {
  json::DumpOptions o;
  o.non_finite = json::NonFinite::Null;
  answer(res, 200, json::dump(api::clean(v), o), "application/json");
}

}  // namespace

fs::path page_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& cand :
         {exe.parent_path() / "resources" / "dashboard.html",
          exe.parent_path().parent_path() / "share" / "quelm" / "dashboard.html"}) {
      if (fs::exists(cand, ec)) return cand;
    }
  }
  return fs::path(QUELM_RESOURCE_DIR) / "dashboard.html";
}

struct Server::Impl {
  httplib::Server http;
  ActionMap actions;
  RouteFn route;
  fs::path db;
  int port = 0;
  log::Logger logger{2, "quelm.server"};

  void fail(httplib::Response& res, const std::string& what, const std::exception& e) {
    logger.error(what + " failed: " + error_kind(e) + ": " + e.what());
    answer(res, 500, json::dump(Json{{"error", error_kind(e)}}), "application/json");
  }

  httplib::Server::HandlerResponse pre(const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"))) {
      answer(res, 403, "forbidden host", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET") {
      get(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "POST") {
      answer(res, 404, "not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    auto r = resolve(actions, req.path);
    if (!r) {
      answer(res, 404, "not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string type = text::trim(req.get_header_value("Content-Type")
                                      .substr(0, req.get_header_value("Content-Type").find(';')));
    if (type != "application/json" ||
        (req.has_header("Origin") &&
         req.get_header_value("Origin") != "http://" + req.get_header_value("Host"))) {
      answer(res, 403, "forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    size_t length = 0;
    try {
      if (req.has_header("Content-Length")) {
        std::string raw = text::trim(req.get_header_value("Content-Length"));
        auto n = text::parse_float(raw);
        if (!n || raw.find_first_not_of("0123456789") != std::string::npos)
          throw std::invalid_argument("bad Content-Length: " + raw);
        if (*n > static_cast<double>(r->limit)) {
          answer(res, 413, "too large", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        length = static_cast<size_t>(*n);
      }
    } catch (const std::exception& e) {
      fail(res, "POST " + req.path, e);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (length == 0) {
      // Nothing to read: run the action here, so that a POST without a
      // length is never left waiting for a body that does not come.
      run_action(req.path, *r, "", res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;  // the body is read, then post() runs
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.path == "/" || req.path == "/index.html") {
        auto page = files::read(page_path());
        if (!page)
          throw std::runtime_error("the page file " + page_path().string() + " cannot be read");
        answer(res, 200, *page, "text/html; charset=utf-8");
        return;
      }
      api::Query q;
      for (const auto& [k, v] : req.params) {
        if (v.empty() || q.count(k)) continue;
        q[k] = v;
      }
      Json result;
      {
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

  void run_action(const std::string& path, const Resolved& r, const std::string& raw_body,
                  httplib::Response& res) {
    try {
      Json body = Json::object();
      if (r.parses_body && !raw_body.empty()) {
        auto j = json::parse(raw_body);
        if (!j) throw std::invalid_argument("the request body is not valid JSON");
        if (j->is_object()) body = std::move(*j);
      }
      Json result = r.action ? r.action->run(body) : (*r.pattern)(r.groups, body);
      answer_json(res, result);
    } catch (const std::exception& e) {
      fail(res, "POST " + path, e);
    }
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    auto r = resolve(actions, req.path);
    if (!r) {
      answer(res, 404, "not found", "text/plain");
      return;
    }
    run_action(req.path, *r, req.body, res);
  }
};

Server::Server(int port, ActionMap actions, RouteFn route, std::optional<fs::path> db)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.actions = std::move(actions);
  s.route = std::move(route);
  s.db = db ? *db : util::home() / "quelm.db";
  s.http.new_task_queue = [] { return new ThreadPerConnection(); };
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server (or another program) bind the same port and
  // take over part of the requests instead of failing with "in use".
  s.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  s.http.set_keep_alive_max_count(1);
  s.http.set_payload_max_length(MAX_FEEDBACK_BODY);
  s.http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", CSP},
                              {"Server", "quelm"}});
  s.http.set_pre_routing_handler(
      [&s](const httplib::Request& req, httplib::Response& res) { return s.pre(req, res); });
  s.http.Post(R"(/.*)",
              [&s](const httplib::Request& req, httplib::Response& res) { s.post(req, res); });
  s.http.set_exception_handler(
      [&s](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          s.fail(res, req.method + " " + req.path, e);
        } catch (...) {
          answer(res, 500, json::dump(Json{{"error", "InternalError"}}), "application/json");
        }
      });
  if (port == 0) {
    s.port = s.http.bind_to_any_port("127.0.0.1");
    if (s.port < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  } else {
    if (!s.http.bind_to_port("127.0.0.1", port))
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                               " (is the port in use?)");
    s.port = port;
  }
}

Server::~Server() { stop(); }

int Server::port() const { return impl_->port; }
void Server::run() { impl_->http.listen_after_bind(); }
void Server::stop() { impl_->http.stop(); }

std::unique_ptr<Server> make_server(int port, ActionMap actions) {
  return std::make_unique<Server>(port, std::move(actions));
}

ActionMap ui_actions() {
  ActionMap m;
  m.exact["/api/connect/claude"] = Action{[](const Json&) { return claude_api::LOGIN.start(); }};
  m.exact["/api/prefs"] = Action{[](const Json& body) { return api::set_ui_prefs(body); }, true};
  for (auto& [path, op] : guard::actions())
    m.exact[path] = Action{[op = op](const Json&) { return op(); }};
  for (auto& [path, op] : codex_api::actions())
    m.exact[path] = Action{[op = op](const Json&) { return op(); }};
  return m;
}

int serve(int port, bool open_browser) {
  { store::Store st; }
  // Ctrl-C and SIGTERM are taken by a thread of their own, which stops the
  // server; request threads never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Server srv(port, ui_actions());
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
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    srv.stop();
  });
  srv.run();
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

}  // namespace quelm::server
