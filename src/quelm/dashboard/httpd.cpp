// The HTTP module: cpp-httplib behind the table of dashboard/httpd.hpp.
//
// Built on its own as libquelm_httpd.so (not part of quelm_core) and loaded
// by dashboard/httpd_loader when the dashboard server is made. It holds no
// request policy: every request goes to the program's callbacks, which
// answer it through `respond`.
//
// Lifetime: the server's state (the library's server, the callbacks, the
// count of running connections) is shared by the program's handle and by
// every connection thread, so it ends with the last of them. A request still
// running when the program stops and closes the server (a Codex redeem waits
// for its app-server for up to 25 seconds) finishes on live state, and the
// program's callbacks are released only after it.
#include "quelm/dashboard/httpd.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The answer being made: the library's response object.
struct quelm_httpd_response {
  httplib::Response* res;
};

namespace {

quelm_httpd_text text(const std::string& s) { return {s.data(), s.size()}; }

void set_error(quelm_httpd_error* error, const char* what) {
  if (error) std::snprintf(error->text, sizeof error->text, "%s", what);
}

// The library's server with a stop that also holds before listening has
// begun: the library's own stop() does nothing until its accept loop runs,
// so a stop that comes just before it would be lost and the loop would run
// on. Closing the listening socket ends the loop, or keeps it from starting.
class HttpServer : public httplib::Server {
 public:
  void close_listener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

struct State : std::enable_shared_from_this<State> {
  HttpServer http;
  quelm_httpd_handlers handlers{};  // set last in open(): released only when kept
  std::chrono::milliseconds grace{0};
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;

  ~State() {
    http.close_listener();
    if (handlers.release) handlers.release(handlers.ctx);
  }
};

// One detached thread per connection. Each thread holds the state, so
// nothing it uses is freed before it ends; shutdown waits for the running
// ones only up to the grace period.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      ++state_->running;
    }
    try {
      std::thread([s = state_, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        {
          std::lock_guard<std::mutex> lk(s->mu);
          --s->running;
        }
        s->idle.notify_all();
      }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lk(state_->mu);
      --state_->running;
      throw;
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->idle.wait_for(lk, state_->grace, [this] { return state_->running == 0; });
  }

 private:
  std::shared_ptr<State> state_;
};

// A request in the boundary's terms; points into the library's request.
struct RequestView {
  std::vector<quelm_httpd_field> fields;  // the headers, then the parameters
  quelm_httpd_request request{};

  explicit RequestView(const httplib::Request& r) {
    fields.reserve(r.headers.size() + r.params.size());
    for (const auto& [name, value] : r.headers) fields.push_back({text(name), text(value)});
    for (const auto& [name, value] : r.params) fields.push_back({text(name), text(value)});
    request.method = text(r.method);
    request.path = text(r.path);
    request.body = text(r.body);
    request.headers = fields.data();
    request.header_count = r.headers.size();
    request.params = fields.data() + r.headers.size();
    request.param_count = r.params.size();
  }
};

}  // namespace

// The module's handle of a server: the program's hold on the state.
struct quelm_httpd_server {
  std::shared_ptr<State> state;
};

namespace {

quelm_httpd_server* open_server(const quelm_httpd_config* config,
                                const quelm_httpd_handlers* handlers,
                                quelm_httpd_error* error) noexcept {
  try {
    auto state = std::make_shared<State>();
    State* s = state.get();
    s->grace = std::chrono::milliseconds(config->shutdown_grace_ms);
    HttpServer& http = s->http;
    http.new_task_queue = [s] { return new ThreadPerConnection(s->shared_from_this()); };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
    // would let a second server (or another program) bind the same port and
    // take over part of the requests instead of failing with "in use".
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    });
    http.set_keep_alive_max_count(config->keep_alive_max_count);
    http.set_payload_max_length(config->payload_max_length);
    httplib::Headers headers;
    for (size_t i = 0; i < config->default_header_count; ++i) {
      const quelm_httpd_field& f = config->default_headers[i];
      headers.emplace(std::string(f.name.data, f.name.size),
                      std::string(f.value.data, f.value.size));
    }
    http.set_default_headers(std::move(headers));
    // The handlers below run on connection threads, which hold the state.
    http.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
      RequestView view(req);
      quelm_httpd_response out{&res};
      return s->handlers.before_body(s->handlers.ctx, &view.request, &out) == QUELM_HTTPD_READ_BODY
                 ? httplib::Server::HandlerResponse::Unhandled
                 : httplib::Server::HandlerResponse::Handled;
    });
    http.Post(R"(/.*)", [s](const httplib::Request& req, httplib::Response& res) {
      RequestView view(req);
      quelm_httpd_response out{&res};
      s->handlers.with_body(s->handlers.ctx, &view.request, &out);
    });
    http.set_exception_handler(
        [s](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& ep) {
          const char* what = nullptr;  // the exception stays alive in `ep`
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          quelm_httpd_response out{&res};
          s->handlers.failed(s->handlers.ctx, text(req.method), text(req.path), what, &out);
        });
    auto* server = new quelm_httpd_server{std::move(state)};
    s->handlers = *handlers;
    return server;
  } catch (const std::exception& e) {
    set_error(error, e.what());
  } catch (...) {
    set_error(error, "unknown failure");
  }
  return nullptr;
}

int bind_server(quelm_httpd_server* server, const char* host, int port) noexcept {
  try {
    HttpServer& http = server->state->http;
    if (port == 0) return http.bind_to_any_port(host);
    return http.bind_to_port(host, port) ? port : -1;
  } catch (...) {
    return -1;
  }
}

int listen_server(quelm_httpd_server* server, quelm_httpd_error* error) noexcept {
  try {
    // The library tells apart only a stop and a failed accept, and the
    // program has always treated both as the end of serving.
    std::shared_ptr<State> s = server->state;
    s->http.listen_after_bind();
    return 0;
  } catch (const std::exception& e) {
    set_error(error, e.what());
  } catch (...) {
    set_error(error, "unknown failure");
  }
  return -1;
}

void stop_server(quelm_httpd_server* server) noexcept { server->state->http.close_listener(); }

size_t running_requests(quelm_httpd_server* server) noexcept {
  State& s = *server->state;
  std::lock_guard<std::mutex> lk(s.mu);
  return s.running;
}

void close_server(quelm_httpd_server* server) noexcept { delete server; }

void respond(quelm_httpd_response* response, int status, quelm_httpd_text body,
             const char* content_type) noexcept {
  httplib::Response& res = *response->res;
  res.status = status;
  try {
    res.set_content(body.data, body.size, content_type);
  } catch (...) {
    res.status = 500;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const quelm_httpd_api* quelm_httpd_entry(
    void) noexcept {
  static const quelm_httpd_api api = {
      .abi_version = QUELM_HTTPD_ABI_VERSION,
      .size = sizeof(quelm_httpd_api),
      .open = &open_server,
      .bind = &bind_server,
      .listen = &listen_server,
      .stop = &stop_server,
      .running = &running_requests,
      .close = &close_server,
      .respond = &respond,
  };
  return &api;
}
