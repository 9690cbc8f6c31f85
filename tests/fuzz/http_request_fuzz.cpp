// Raw bytes sent to the dashboard server over a loopback connection: the HTTP
// module's parsing, the host, origin, media-type and length checks, the
// routing and the API's query handling, with the real actions on a private
// data folder. Whatever arrives, the server answers or closes the
// connection, and keeps serving: a request for the page after each input is
// answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "http.hpp"
#include "quelm/dashboard/server.hpp"
#include "quelm/store/db.hpp"

namespace {

using quelm::dashboard::server::Server;

struct Running {
  std::unique_ptr<Server> server;
  std::thread thread;
  int port = 0;
  Running() {
    (void)quelm::fuzz::sandbox();
    { quelm::store::Store st; }
    quelm::dashboard::server::Limits limits;
    limits.head_timeout_ms = 2000;
    limits.io_timeout_ms = 2000;
    server = std::make_unique<Server>(0, quelm::dashboard::server::ui_actions(),
                                      quelm::dashboard::api::route, std::nullopt, limits);
    port = server->port();
    thread = std::thread([this] { server->run(); });
  }
  ~Running() {
    server->stop();
    thread.join();
  }
};

// Sends what the socket takes at once, then reads until the server closes
// the connection or nothing comes for a while.
void exchange(int port, const uint8_t* data, size_t size) {
  const int fd = quelm::testing::http_connect(port);
  if (fd < 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running running;
  exchange(running.port, data, size);
  const auto page = quelm::testing::http_raw(
      running.port, quelm::testing::http_request("GET", "/api/status", "127.0.0.1"), 10);
  if (page.status != 200) std::abort();
  return 0;
}
