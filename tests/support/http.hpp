// A raw HTTP/1.1 exchange over a loopback socket, so tests control every
// header byte (Host, Origin, Content-Length) and can stop before the body.
#pragma once

#include <map>
#include <string>

namespace quelm::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A connected socket to 127.0.0.1:port; throws std::runtime_error when the
// connection is refused. The caller closes it.
int http_connect(int port);

// True when the server has closed the connection `fd` (it reads the end or
// an error); false while it is open. Does not wait.
bool closed_by_server(int fd);

// Sends `request` as given to 127.0.0.1:port and reads the answer until the
// server closes the connection (or `timeout_s` passes).
HttpAnswer http_raw(int port, const std::string& request, double timeout_s = 10);

// A request with the usual headers; extra header lines end with "\r\n".
std::string http_request(const std::string& method, const std::string& target,
                         const std::string& host, const std::string& extra_headers = "",
                         const std::string& body = "");

}  // namespace quelm::testing
