// The self-hosted relay (contrib/relay) started by a test on a loopback port,
// over plain http or over TLS with a certificate made for the test, plus
// direct reads of its database for what the relay saw.
#pragma once

#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelm/base/process.hpp"
#include "testing.hpp"

namespace quelm::testing {

// Runs the relay binary from a temporary directory holding its database and, for TLS, its
// certificate. The constructor blocks until the relay prints its listening line, waiting up to 30
// seconds. The destructor stops it through terminate(5).
class Relay {
 public:
  struct Options {
    bool tls = false;
    double access_ttl = 900;
    double interval = 1;
  };

  Relay() : Relay(Options{}) {}
  explicit Relay(Options opts) {
    // Port 0 lets the relay choose a free port; the address is read back from its first output
    // line.
    std::vector<std::string> argv = {QUELM_RELAY_BIN, "serve",
                                     "--db",          db().string(),
                                     "--port",        "0",
                                     "--access-ttl",  std::to_string(opts.access_ttl),
                                     "--interval",    std::to_string(opts.interval)};
    if (opts.tls) {
      // The certificate must exist before the relay starts with these paths.
      make_certificate();
      argv.insert(argv.end(), {"--tls-cert", cert().string(), "--tls-key", key().string()});
    }
    process::Child::Spawn spec;
    spec.argv = argv;
    spec.pipe_stdin = false;
    spec.stdout_file = std::nullopt;
    child_ = std::make_unique<process::Child>(spec);
    std::string line = read_line(child_->stdout_fd(), 30);
    const std::string prefix = "quelm-relay listening on ";
    // Any other first line, including an empty one after a timeout or end of output, is reported
    // as a failed start.
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("relay did not start: " + line);
    url_ = line.substr(prefix.size());
  }
  ~Relay() {
    if (child_) child_->terminate(5);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>" (the name the
  // certificate is made for).
  std::string url() const {
    if (url_.rfind("https://", 0) == 0) return "https://localhost" + url_.substr(url_.rfind(':'));
    return url_;
  }
  std::filesystem::path db() const { return dir_ / "relay.db"; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

  // Approves a waiting sign-in for `account`, as the relay's owner does.
  void approve(const std::string& user_code, const std::string& account = "me") const {
    auto r = process::run(
        {QUELM_RELAY_BIN, "approve", "--db", db().string(), "--account", account, user_code});
    if (!r.ok()) throw std::runtime_error("approve failed: " + r.err);
  }
  void deny(const std::string& user_code) const {
    auto r = process::run({QUELM_RELAY_BIN, "deny", "--db", db().string(), user_code});
    if (!r.ok()) throw std::runtime_error("deny failed: " + r.err);
  }

  // The first column of the first row of a query on the relay's database.
  long long count(const std::string& sql) const {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      throw std::runtime_error("cannot open the relay's database");
    }
    sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* st = nullptr;
    // -1 stays when the prepare fails or the query returns no row, and it is turned into an
    // exception.
    long long n = -1;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    if (n < 0) throw std::runtime_error("query failed: " + sql);
    return n;
  }

 private:
  void make_certificate() const {
    auto r = process::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                           "-keyout", key().string(), "-out", cert().string()});
    if (!r.ok()) throw std::runtime_error("openssl could not make a certificate: " + r.err);
  }

  static std::string read_line(int fd, double timeout_s) {
    std::string line;
    // Each poll gets the full timeout, so it bounds the silence between bytes, not the whole line.
    auto deadline = static_cast<int>(timeout_s * 1000);
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, deadline) <= 0) break;
      char c = 0;
      // One byte at a time, so nothing after the newline is taken from the pipe.
      if (::read(fd, &c, 1) != 1) break;
      line += c;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  TempDir tmp_;
  // Declared after tmp_, so tmp_ already exists when this is initialised.
  std::filesystem::path dir_ = tmp_.path();
  std::unique_ptr<process::Child> child_;
  std::string url_;
};

}  // namespace quelm::testing
