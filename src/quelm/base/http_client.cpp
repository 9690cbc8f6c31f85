/*
 * A minimal HTTP client over libcurl, loaded at run time with dlopen. curl() loads the library
 * once and keeps either the bound function table or the load error. request checks the address
 * with allowed_url, then builds an easy handle with the request's headers, timeouts and body. It
 * gathers the body through on_body into a size-capped Sink and the headers through on_header into
 * a map. unique_ptr with CurlFree frees every libcurl object.
 */
#include "quelm/base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace quelm::http {

namespace {

// The libcurl whose headers this program is built with (set by the build).
#ifndef QUELM_CURL_SONAME
#define QUELM_CURL_SONAME "libcurl.so.4"
#endif
constexpr const char* CURL_SONAME = QUELM_CURL_SONAME;

// The libcurl functions this client calls, looked up in the library once it
// is loaded. libcurl (and the TLS, HTTP/2, IDN, Kerberos and LDAP libraries
// it needs) is not linked into the program: the hooks and most commands never
// make a request and would pay for loading all of them at every start.
struct Curl {
  CURLcode (*global_init)(long);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
  CURL* (*easy_init)();
  // Variadic like the library function; callers pass the option's own value type, such as long for
  // flags.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

Curl open_curl(const char* soname) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace. RTLD_NOW resolves them all
  // at load, so a broken library fails here rather than mid-request.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    throw TransportError(std::string("the HTTP library ") + soname +
                         " could not be loaded: " + (why ? why : "unknown reason"));
  }
  Curl c{};
  // Looks each name up and casts it to the field's own pointer type; a missing symbol closes the
  // library and throws, so no half-filled table is returned.
  auto bind = [&](auto& fn, const char* name) {
    void* sym = dlsym(lib, name);
    if (!sym) {
      dlclose(lib);
      throw TransportError(std::string("the HTTP library ") + soname + " lacks " + name);
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(c.global_init, "curl_global_init");
  bind(c.url, "curl_url");
  bind(c.url_set, "curl_url_set");
  bind(c.url_get, "curl_url_get");
  bind(c.url_cleanup, "curl_url_cleanup");
  bind(c.free, "curl_free");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  // curl_global_init is not thread-safe; it runs once, before any handle exists.
  c.global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

// The library is loaded on the first request and stays loaded; a failure to
// load it is remembered and reported again by every later request.
const Curl& curl() {
  static std::once_flag once;
  static Curl lib{};
  static std::string error;
  // call_once also makes concurrent first requests wait for the one load.
  std::call_once(once, [] {
    try {
      lib = open_curl(CURL_SONAME);
    } catch (const TransportError& e) {
      error = e.what();
    }
  });
  if (!error.empty()) throw TransportError(error);
  return lib;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool loopback_host(std::string host) {
  host = lower(host);
  if (host == "localhost") return true;
  // Bracketed hosts are IPv6 literals: "[::1]" is stripped to "::1" and accepted.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

struct Sink {
  std::string* body;
  size_t max;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Example: with max 1000, 900 bytes held and a 200-byte chunk, the transfer stops. Returning a
  // count other than len makes libcurl end with a write error, which request reports as too large.
  if (sink->body->size() + len > sink->max) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t len = size * n;
  std::string line(data, len);
  // A new status line starts a new header block (an interim 100 answer).
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return len;
  }
  auto colon = line.find(':');
  // Names are lowercased and trimmed, and a repeated name keeps its last value. Lines without a
  // colon, such as the blank line ending the block, are skipped: "Retry-After: 30\r\n" stores
  // "retry-after" = "30".
  if (colon != std::string::npos)
    (*headers)[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  return len;
}

struct CurlFree {
  // Reaching curl() here is cheap: a handle exists only after the library loaded.
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

}  // namespace

void load_library(const char* soname) {
  // The default library goes through the shared instance. Any other name is opened only to check
  // that it loads and has every function, and request does not use it.
  if (soname == nullptr || std::string(soname) == CURL_SONAME) {
    curl();
    return;
  }
  open_curl(soname);
}

bool allowed_url(const std::string& url) {
  const Curl& c = curl();
  std::unique_ptr<CURLU, CurlFree> u(c.url());
  if (!u || c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (c.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      c.url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string s = lower(scheme);
    ok = s == "https" || (s == "http" && loopback_host(host));
  }
  // curl_free accepts null, so both are freed whether or not a get succeeded.
  c.free(scheme);
  c.free(host);
  return ok;
}

Response request(const Request& req) {
  if (!allowed_url(req.url))
    throw TransportError("refused address: https is required except for a loopback host");
  const Curl& lib = curl();
  std::unique_ptr<CURL, CurlFree> c(lib.easy_init());
  if (!c) throw TransportError("could not start an HTTP request");
  CURL* h = c.get();

  Response res;
  Sink sink{&res.body, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, CurlFree> hdrs;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    curl_slist* next = lib.slist_append(hdrs.get(), line.c_str());
    if (!next) throw TransportError("out of memory for request headers");
    // curl_slist_append extended the list in place: `next` now owns it.
    (void)hdrs.release();
    hdrs.reset(next);
  }
  auto ms = static_cast<long>(req.timeout * 1000.0);
  // A timeout under a millisecond would round to 0, which libcurl reads as no timeout; 0.0004 s
  // becomes 1 ms.
  if (ms < 1) ms = 1;

  lib.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx comes back as the answer and its target never bypasses
  // the allowed_url check.
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which it needs when requests run on several
  // threads.
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // An empty proxy turns off the *_proxy variables of the environment.
  if (!req.use_env_proxy) lib.easy_setopt(h, CURLOPT_PROXY, "");
  if (!req.ca_file.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &res.headers);
  if (hdrs) lib.easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  if (req.method == "GET") {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl sends POST when fields are set; any method other than GET and POST goes out under
    // its own name.
    if (req.method != "POST") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      lib.easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      lib.easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  CURLcode rc = lib.easy_perform(h);
  // Checked before rc because the size abort also surfaces as a libcurl failure.
  if (sink.too_large)
    throw TransportError("answer larger than " + std::to_string(req.max_body) + " bytes");
  if (rc != CURLE_OK) throw TransportError(errbuf[0] ? std::string(errbuf) : lib.easy_strerror(rc));
  long status = 0;
  // Any HTTP status, 4xx and 5xx included, is returned for the caller to judge.
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace quelm::http
