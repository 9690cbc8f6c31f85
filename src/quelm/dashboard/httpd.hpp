// The boundary between the dashboard server (dashboard/server.cpp, in the
// program) and the HTTP module (dashboard/httpd.cpp, built as its own
// loadable library, libquelm_httpd.so, beside the program).
//
// The module holds cpp-httplib, which brings OpenSSL, zlib and brotli with
// it; the program loads it only when a server is made, so the hooks, which
// start the program on every prompt and tool call, never load them. Both
// sides are compiled against this header: the module's one exported entry
// returns a table of plain C function pointers, and every request goes to
// the program through C callbacks with plain structs. Every function on
// either side is noexcept: no exception crosses the boundary.
//
// The module only adapts the library: listening on a port, taking
// connections within their limits (one thread per request, up to a cap;
// slow clients cut off), the hook before a body is read, reading the body,
// writing an answer. What a request may do and what it is answered is
// decided by the program.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Bumped whenever anything in this header changes; a module of another
// version is refused.
#define QUELM_HTTPD_ABI_VERSION 2u

// Text that is not necessarily NUL-terminated (a body may hold NUL bytes).
struct quelm_httpd_text {
  const char* data;
  size_t size;
};

struct quelm_httpd_field {
  quelm_httpd_text name;
  quelm_httpd_text value;
};

// A request as the library parsed it. Everything points into the library's
// request and is valid only during the callback.
struct quelm_httpd_request {
  quelm_httpd_text method;
  quelm_httpd_text path;  // decoded, without the query
  quelm_httpd_text body;  // empty before the body is read
  // Headers sorted by name, case-insensitively; equal names keep their order.
  const quelm_httpd_field* headers;
  size_t header_count;
  // Query parameters sorted by name; equal names keep their order.
  const quelm_httpd_field* params;
  size_t param_count;
};

// The answer being made for a request (the library's object, opaque here).
struct quelm_httpd_response;

// What `before_body` did with a request.
enum quelm_httpd_route {
  QUELM_HTTPD_ANSWERED = 0,  // answered: nothing more is read
  QUELM_HTTPD_READ_BODY = 1  // read the body, then call `with_body`
};

// The program's side. `ctx` is passed back to every callback. The callbacks
// run on the request's thread, several at once.
struct quelm_httpd_handlers {
  void* ctx;
  // Every request, before any byte of its body is read.
  quelm_httpd_route (*before_body)(void* ctx, const quelm_httpd_request* request,
                                   quelm_httpd_response* response) noexcept;
  // A request that `before_body` wanted read, with its body.
  void (*with_body)(void* ctx, const quelm_httpd_request* request,
                    quelm_httpd_response* response) noexcept;
  // The library itself failed on a request (for example out of memory):
  // `what` is the failure's text, or null when it has none.
  void (*failed)(void* ctx, quelm_httpd_text method, quelm_httpd_text path, const char* what,
                 quelm_httpd_response* response) noexcept;
  // Called once, when the server was closed and the last request thread
  // has ended: `ctx` is no longer used after it.
  void (*release)(void* ctx) noexcept;
};

// A connection carries one request. It waits for its request line and
// headers without a thread; once they are in, the request gets a thread of
// its own (or waits for one of `max_requests` to end), which reads any body,
// calls the program and writes the answer.
struct quelm_httpd_config {
  // Sent with every answer, also the module's own refusals.
  const quelm_httpd_field* default_headers;
  size_t default_header_count;
  size_t payload_max_length;   // larger bodies are refused by the library
  uint32_t shutdown_grace_ms;  // how long `listen` waits for running requests once stopped
  // Requests answered at once, each on a thread of its own.
  uint32_t max_requests;
  // Connections open at once; 0: half the process's open-file limit. A new
  // connection beyond it closes the oldest one still sending its headers,
  // or, when every open connection has sent them, is answered 503 "busy".
  uint32_t max_connections;
  // The request line and headers must arrive within this time of the
  // connection's start, else the connection is closed unanswered.
  uint32_t head_timeout_ms;
  // Reading the body once the program let it be read, and writing the
  // answer once it is made, must each end within this time.
  uint32_t io_timeout_ms;
};

// A failure's text, filled by the module.
struct quelm_httpd_error {
  char text[256];
};

struct quelm_httpd_server;

struct quelm_httpd_api {
  uint32_t abi_version;  // QUELM_HTTPD_ABI_VERSION
  uint32_t size;         // sizeof(quelm_httpd_api)

  // A server that is not yet listening. The config is copied; the handlers
  // are kept until `release`. Null (and `error` filled) on failure, and then
  // the handlers are not kept: `release` is never called.
  quelm_httpd_server* (*open)(const quelm_httpd_config* config,
                              const quelm_httpd_handlers* handlers,
                              quelm_httpd_error* error) noexcept;
  // Binds host:port (SO_REUSEADDR only, so a busy port fails); port 0 binds
  // a free port. The bound port, or -1.
  int (*bind)(quelm_httpd_server* server, const char* host, int port) noexcept;
  // Serves on the calling thread until `stop` (or until accepting connections
  // fails), closes the connections whose requests have not started, then
  // waits up to the config's grace for the requests still running, and
  // returns 0; -1 (and `error` filled) when the module itself failed.
  // Requests still running afterwards keep what they use alive until they
  // end. A request thread that cannot be started is retried when the next
  // one is needed; with no request running at all, the request is answered
  // 503 "busy".
  int (*listen)(quelm_httpd_server* server, quelm_httpd_error* error) noexcept;
  // Stops accepting connections; `listen` returns. From any thread, before
  // or during `listen`.
  void (*stop)(quelm_httpd_server* server) noexcept;
  // Requests whose thread has not ended.
  size_t (*running)(quelm_httpd_server* server) noexcept;
  // Gives up the program's hold on the server (after `listen` returned, or
  // when it never ran); what running requests use stays until they end.
  void (*close)(quelm_httpd_server* server) noexcept;

  // Sets the answer's status, body and content type.
  void (*respond)(quelm_httpd_response* response, int status, quelm_httpd_text body,
                  const char* content_type) noexcept;
};

// The module's one exported function.
const quelm_httpd_api* quelm_httpd_entry(void) noexcept;

}  // extern "C"
