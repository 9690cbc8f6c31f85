// The HTTP module: cpp-httplib behind the table of dashboard/httpd.hpp.
//
// Built on its own as libquelm_httpd.so (not part of quelm_core) and loaded
// by dashboard/httpd_loader when the dashboard server is made. It holds no
// request policy: every request goes to the program's callbacks, which
// answer it through `respond`.
//
// Connections. The library's own accept loop gives every connection to its
// task queue as soon as it is accepted, and its time-outs apply to each read
// on its own: a client that sends one byte every few seconds holds a thread
// for good, and a few hundred of them use up the threads or the open files
// of the process. So this module runs the accept loop itself (on the thread
// that calls `listen`): a connection waits for its request line and headers
// in one poll() loop, without a thread, and is closed when they have not
// arrived within the head time-out. A complete head gets a thread of its own,
// up to `max_requests` at once; further ones wait in order for a thread to
// end. The library then handles the request as usual (parsing, the hook
// before the body, body limits, routing, writing the answer) over a stream of
// this module whose every read and write has a deadline. When the open
// connections reach `max_connections`, a new one closes the one that has
// waited longest for its headers: a client that sends its request at once,
// as the page does, is never the one that waits longest, so it is answered
// however many slow connections are held open.
//
// Lifetime: the server's state (the library's server, the callbacks, the
// request count) is shared by the program's handle and by every request
// thread, so it ends with the last of them. A request still running when the
// program stops and closes the server finishes on live state, and the
// program's callbacks are released only after it.
#include "quelm/dashboard/httpd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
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

using Clock = std::chrono::steady_clock;

quelm_httpd_text text(const std::string& s) { return {s.data(), s.size()}; }

void set_error(quelm_httpd_error* error, const char* what) {
  if (error) std::snprintf(error->text, sizeof error->text, "%s", what);
}

// The longest request line and headers taken; a longer head is answered 431.
constexpr size_t MAX_HEAD = size_t{64} * 1024;

// Milliseconds from now to `t` for poll(), rounded up; 0 once it has passed.
int ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Sends a whole answer without waiting for the client and closes the
// connection; what the socket's buffer cannot take is lost.
void refuse(int fd, const std::string& answer) {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close_connection(fd);
}

// A connection and what arrived of its request so far.
struct Conn {
  int fd = -1;
  std::string head;            // the request line and headers, perhaps the start of the body
  Clock::time_point deadline;  // for the head
};

// The library's view of a connection: the bytes read while waiting for the
// head first, then the socket, every read and write bounded by a deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string early, Clock::time_point deadline)
      : fd_(fd), buf_(std::move(early)), deadline_(deadline) {}

  // The next reads and writes must end within `d` from now.
  void restart_clock(Clock::duration d) { deadline_ = Clock::now() + d; }

  bool is_readable() const override { return off_ < buf_.size() || ready(POLLIN); }
  bool is_writable() const override { return ready(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == buf_.size()) {
      const ssize_t n = fill();
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!ready(POLLOUT)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Waits until the socket is ready for `events`; false once the deadline
  // has passed.
  bool ready(short events) const {
    for (;;) {
      if (Clock::now() >= deadline_) return false;
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, ms_until(deadline_));
      if (rc > 0) return true;  // an error or hang-up shows in the read or write
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  // Reads what the socket has into the buffer: its size, 0 at the end, -1.
  ssize_t fill() {
    buf_.resize(CHUNK);
    off_ = 0;
    for (;;) {
      if (!ready(POLLIN)) break;
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n >= 0) {
        buf_.resize(static_cast<size_t>(n));
        return n;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    buf_.clear();
    return -1;
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0) return;
    char host[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
      port = ntohs(v6->sin6_port);
    }
    ip = host;
  }

  static constexpr size_t CHUNK = 16384;
  int fd_;
  std::string buf_;
  size_t off_ = 0;
  Clock::time_point deadline_;
};

// The stream of the request that the calling thread is answering; the
// library's hooks run on that thread and restart its clock.
thread_local ConnStream* current_stream = nullptr;

// The library's server, with access to its listening socket and its
// handling of one request.
class HttpServer : public httplib::Server {
 public:
  socket_t listener() const { return svr_sock_; }
  // Stops listening (a connection attempt is refused from now on); the
  // socket stays open until close_listener(), so its number cannot be reused
  // under the accept loop.
  void shut_listener() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  }
  void close_listener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
  // Handles the one request of `strm`; the answer says that the connection
  // closes after it.
  void answer(httplib::Stream& strm) {
    bool closed = false;
    process_request(strm, true, closed, nullptr);
  }
};

// A whole answer of the module's own, with the program's default headers.
std::string canned_answer(const char* status, const std::string& body,
                          const httplib::Headers& headers) {
  std::string a = std::string("HTTP/1.1 ") + status + "\r\n";
  for (const auto& [name, value] : headers) a += name + ": " + value + "\r\n";
  a += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n" + body;
  return a;
}

struct State : std::enable_shared_from_this<State> {
  HttpServer http;
  quelm_httpd_handlers handlers{};  // set last in open(): released only when kept
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds io_timeout{0};
  size_t max_requests = 1;
  size_t max_connections = 1;
  std::string busy;        // 503: no thread for a request
  std::string too_large;   // 431: a head beyond MAX_HEAD
  int wake[2] = {-1, -1};  // a byte written to wake[1] wakes the accept loop
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the five below
  std::condition_variable idle;
  size_t running = 0;      // request threads, each answering one connection
  std::deque<Conn> ready;  // complete heads waiting for a thread
  // The request threads, joined by the accept loop once their work is done
  // (`ended`, room for max_requests made in open()), so that none is still
  // ending when `listen` returns: the process may end right after it. Those
  // still running past the grace are detached.
  std::list<std::thread> threads;
  std::vector<std::thread::id> ended;

  ~State() {
    http.close_listener();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
    if (handlers.release) handlers.release(handlers.ctx);
  }

  void stop() {
    stopping = true;
    http.shut_listener();
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);
  }

  // The accept loop: runs until stop(), then closes every connection whose
  // request has not started and waits up to the grace for the running ones.
  void serve() {
    std::vector<Conn> waiting;  // heads still arriving, the oldest first
    struct Finish {
      State& s;
      std::vector<Conn>& waiting;
      ~Finish() { s.finish(waiting); }
    } finish{*this, waiting};
    accept_loop(waiting);
  }

  void finish(std::vector<Conn>& waiting) noexcept {
    for (Conn& c : waiting) close_connection(c.fd);
    waiting.clear();
    {
      std::unique_lock<std::mutex> lk(mu);
      for (Conn& c : ready) close_connection(c.fd);
      ready.clear();
      idle.wait_for(lk, grace, [this] { return running == 0; });
    }
    join_ended();
    std::lock_guard<std::mutex> lk(mu);
    for (std::thread& t : threads) t.detach();  // abandoned: they keep the state alive
    threads.clear();
  }

  // Joins the request threads whose work is done; they are ending.
  void join_ended() {
    std::list<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (const std::thread::id& id : ended)
        for (auto it = threads.begin(); it != threads.end(); ++it)
          if (it->get_id() == id) {
            done.splice(done.end(), threads, it);
            break;
          }
      ended.clear();
    }
    for (std::thread& t : done) t.join();
  }

  void accept_loop(std::vector<Conn>& waiting) {
    const int lfd = http.listener();
    std::vector<pollfd> fds;
    std::vector<char> chunk(16384);
    while (!stopping) {
      const auto now = Clock::now();
      std::erase_if(waiting, [&](const Conn& c) {
        if (c.deadline > now) return false;
        close_connection(c.fd);  // the head did not arrive in time
        return true;
      });
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({lfd, POLLIN, 0});
      for (const Conn& c : waiting) fds.push_back({c.fd, POLLIN, 0});
      // All heads have the same time-out, so the oldest is due first.
      const int timeout = waiting.empty() ? -1 : ms_until(waiting.front().deadline);
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      join_ended();
      for (size_t i = 0; i < waiting.size(); ++i)
        if (fds[i + 2].revents) take_bytes(waiting[i], chunk);
      std::erase_if(waiting, [](const Conn& c) { return c.fd < 0; });
      if (fds[1].revents && !stopping) accept_new(lfd, waiting);
    }
  }

  // Reads what a waiting connection sent; a complete head is handed on.
  void take_bytes(Conn& c, std::vector<char>& chunk) {
    const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      close_connection(c.fd);
      c.fd = -1;
      return;
    }
    const size_t from = c.head.size() < 3 ? 0 : c.head.size() - 3;
    c.head.append(chunk.data(), static_cast<size_t>(n));
    if (c.head.find("\r\n\r\n", from) != std::string::npos) {
      start(std::exchange(c, Conn{}));  // leaves c without a socket: no longer waiting
    } else if (c.head.size() > MAX_HEAD) {
      refuse(c.fd, too_large);
      c.fd = -1;
    }
  }

  void accept_new(int lfd, std::vector<Conn>& waiting) {
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: the slowest connection makes room, or the
          // new ones wait in the kernel's queue for a moment.
          if (!waiting.empty()) {
            close_connection(waiting.front().fd);
            waiting.erase(waiting.begin());
            continue;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;  // nothing more to accept now, or the listener was shut
      }
      size_t after_head;
      {
        std::lock_guard<std::mutex> lk(mu);
        after_head = ready.size() + running;
      }
      if (waiting.size() + after_head >= max_connections) {
        if (waiting.empty()) {
          refuse(fd, busy);
          continue;
        }
        close_connection(waiting.front().fd);
        waiting.erase(waiting.begin());
      }
      waiting.push_back(Conn{fd, {}, Clock::now() + head_timeout});
    }
  }

  // A complete head: a thread of its own while fewer than max_requests run,
  // else a place in the queue. A thread that cannot be started leaves the
  // request to a running one, or, with none running, it is answered "busy".
  void start(Conn c) {
    std::unique_lock<std::mutex> lk(mu);
    if (running < max_requests) {
      // Under the lock, so the thread is listed before it can report its end.
      auto owned = std::make_unique<Conn>(std::move(c));
      Conn* conn = owned.get();
      auto slot = threads.end();
      try {
        slot = threads.emplace(threads.end());
        *slot =
            std::thread([s = shared_from_this(), conn] { s->work(std::unique_ptr<Conn>(conn)); });
        (void)owned.release();  // the thread has it
        ++running;
        return;
      } catch (...) {
        if (slot != threads.end()) threads.erase(slot);
      }
      c = std::move(*owned);
    }
    if (running == 0) {
      lk.unlock();
      refuse(c.fd, busy);
      return;
    }
    ready.push_back(std::move(c));
  }

  // A request thread: answers its connection, then those waiting in the queue.
  void work(std::unique_ptr<Conn> first) {
    pthread_setname_np(pthread_self(), "quelm-http");
    Conn c = std::move(*first);
    first.reset();
    for (;;) {
      answer(std::move(c));
      std::lock_guard<std::mutex> lk(mu);
      if (stopping || ready.empty()) {
        --running;
        ended.push_back(std::this_thread::get_id());
        idle.notify_all();
        return;
      }
      c = std::move(ready.front());
      ready.pop_front();
    }
  }

  void answer(Conn c) {
    ConnStream strm(c.fd, std::move(c.head), c.deadline);
    current_stream = &strm;
    try {
      http.answer(strm);
    } catch (...) {
      // The library answers a failing handler itself; anything else that
      // escapes it ends the connection without an answer.
    }
    current_stream = nullptr;
    close_connection(c.fd);
  }

  // After the program's callback: the rest (the body, or the answer) gets
  // its own time.
  void restart_clock() const {
    if (current_stream) current_stream->restart_clock(io_timeout);
  }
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

size_t connection_budget(uint32_t configured) {
  if (configured > 0) return configured;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<size_t>(8, static_cast<size_t>(lim.rlim_cur) / 2);
}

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
    s->head_timeout = std::chrono::milliseconds(config->head_timeout_ms);
    s->io_timeout = std::chrono::milliseconds(config->io_timeout_ms);
    s->max_requests = std::max<size_t>(1, config->max_requests);
    s->max_connections = connection_budget(config->max_connections);
    s->ended.reserve(s->max_requests);
    if (::pipe2(s->wake, O_NONBLOCK | O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    HttpServer& http = s->http;
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
    // would let a second server (or another program) bind the same port and
    // take over part of the requests instead of failing with "in use".
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    });
    http.set_payload_max_length(config->payload_max_length);
    httplib::Headers headers;
    for (size_t i = 0; i < config->default_header_count; ++i) {
      const quelm_httpd_field& f = config->default_headers[i];
      headers.emplace(std::string(f.name.data, f.name.size),
                      std::string(f.value.data, f.value.size));
    }
    s->busy = canned_answer("503 Service Unavailable", "busy", headers);
    s->too_large = canned_answer("431 Request Header Fields Too Large", "too large", headers);
    http.set_default_headers(std::move(headers));
    // The handlers below run on request threads, which hold the state.
    http.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
      RequestView view(req);
      quelm_httpd_response out{&res};
      const quelm_httpd_route route = s->handlers.before_body(s->handlers.ctx, &view.request, &out);
      s->restart_clock();
      return route == QUELM_HTTPD_READ_BODY ? httplib::Server::HandlerResponse::Unhandled
                                            : httplib::Server::HandlerResponse::Handled;
    });
    http.Post(R"(/.*)", [s](const httplib::Request& req, httplib::Response& res) {
      RequestView view(req);
      quelm_httpd_response out{&res};
      s->handlers.with_body(s->handlers.ctx, &view.request, &out);
      s->restart_clock();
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
          s->restart_clock();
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
    int bound = port;
    if (port == 0)
      bound = http.bind_to_any_port(host);
    else if (!http.bind_to_port(host, port))
      bound = -1;
    if (bound < 0) return -1;
    // The accept loop takes connections as they come and never blocks on
    // one; a burst waits in a queue as long as the system allows (the
    // library asks for 5).
    const socket_t sock = http.listener();
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    ::listen(sock, SOMAXCONN);
    return bound;
  } catch (...) {
    return -1;
  }
}

int listen_server(quelm_httpd_server* server, quelm_httpd_error* error) noexcept {
  try {
    std::shared_ptr<State> s = server->state;
    s->serve();
    return 0;
  } catch (const std::exception& e) {
    set_error(error, e.what());
  } catch (...) {
    set_error(error, "unknown failure");
  }
  return -1;
}

void stop_server(quelm_httpd_server* server) noexcept { server->state->stop(); }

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
