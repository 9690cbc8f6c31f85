// A stand-in for Claude's usage endpoint on a loopback port: answers every
// GET with what the test's handler says and records the requests' headers.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelm::testing {

// A default Reply is status 200 with an empty body and no extra headers.
struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class UsageEndpoint {
 public:
  using Handler = std::function<Reply(const std::string& authorization)>;

  UsageEndpoint() {
    // The ".*" pattern routes every GET path to this one handler.
    srv_.Get(".*", [this](const httplib::Request& rq, httplib::Response& rs) {
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // httplib returns an empty string for an absent header, so each record always has all five
        // keys.
        seen_.push_back({{"authorization", rq.get_header_value("Authorization")},
                         {"anthropic-beta", rq.get_header_value("anthropic-beta")},
                         {"user-agent", rq.get_header_value("User-Agent")},
                         {"content-type", rq.get_header_value("Content-Type")},
                         {"path", rq.path}});
        // The handler is copied under the lock and called after it is released. That way a slow
        // handler or one that calls answer() or requests() does not block or deadlock other
        // requests.
        h = handler_;
      }
      // When no handler has been set, the endpoint answers with a default Reply.
      Reply r = h ? h(rq.get_header_value("Authorization")) : Reply{};
      rs.status = r.status;
      for (const auto& [k, v] : r.headers) rs.set_header(k, v);
      rs.set_content(r.body, "application/json");
    });
    // Port 0 lets the OS choose a port. Binding before the thread starts means url() is valid as
    // soon as the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~UsageEndpoint() {
    // stop() makes listen_after_bind return, so the join cannot hang.
    srv_.stop();
    thread_.join();
  }
  UsageEndpoint(const UsageEndpoint&) = delete;
  UsageEndpoint& operator=(const UsageEndpoint&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/oauth/usage";
  }
  void answer(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  void answer(Reply r) {
    // The reply is captured by value, so every later request gets the same answer.
    answer([r](const std::string&) { return r; });
  }
  std::vector<std::map<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    // This returns a copy, in arrival order, so the caller can read it while requests continue.
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;
  std::vector<std::map<std::string, std::string>> seen_;
};

// A loopback port that accepts connections into its backlog and never
// answers them.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0 so the kernel picks one; getsockname then reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/oauth/usage";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quelm::testing
