/*
 * Runs raw HTTP/1.1 exchanges with a server on 127.0.0.1. http_request builds the request text,
 * and http_raw sends it over a new connection from http_connect. It then reads until the server
 * closes or the deadline passes, and splits the answer into status, lower-cased headers and body.
 * closed_by_server checks a socket the test holds itself, without blocking.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace quelm::testing {

int http_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT returns at once: EAGAIN, EWOULDBLOCK or EINTR mean the socket is open with
    // nothing waiting, while 0 or any other error counts as closed.
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) continue;  // an answer before the end: read past it
    return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

HttpAnswer http_raw(int port, const std::string& request, double timeout_s) {
  int fd = http_connect(port);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices rechecks the deadline while the server is silent; recv returning 0
    // when the server closes ends the loop.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    raw.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  HttpAnswer a;
  size_t head_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the head, the answer stays empty with status 0.
  if (head_end == std::string::npos) return a;
  std::string head = raw.substr(0, head_end);
  a.body = raw.substr(head_end + 4);
  size_t sp = head.find(' ');
  if (sp != std::string::npos) a.status = std::stoi(head.substr(sp + 1, 3));
  size_t pos = head.find("\r\n");
  // The first CRLF ends the status line, so header lines begin after it; a repeated name keeps its
  // last value.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(c));
      size_t v = line.find_first_not_of(' ', colon + 1);
      a.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  return a;
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::string& host, const std::string& extra_headers,
                         const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + host + "\r\n";
  r += extra_headers;
  // A Content-Length in the caller's headers is kept as given and none is added.
  if (!body.empty() && extra_headers.find("Content-Length") == std::string::npos)
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n" + body;
  return r;
}

}  // namespace quelm::testing
