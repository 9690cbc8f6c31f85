// The cpp-httplib functions the dashboard server calls, forwarded to
// libcpp-httplib, which is loaded when the first server is made.
//
// The library is not linked into the program: it brings OpenSSL, zlib and
// brotli with it, and loading them at every start would cost the hooks, which
// run on every prompt and tool call, several times what their own work costs.
// Each function below carries the symbol name of the library's member
// function (the object is passed first, as the member call passes it) and
// jumps to the library's own definition; arguments that the member function
// takes by value arrive by address and are passed on by address, so the
// caller still owns and destroys them, as in a direct call.
//
// A server function of the library that is not listed here makes the link
// fail with an undefined reference to it: add it here in the same form.
#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quelm::dashboard {

namespace {

// The library whose header this program is built with (set by the build).
#ifndef QUELM_HTTPLIB_SONAME
#define QUELM_HTTPLIB_SONAME "libcpp-httplib.so.0.11"
#endif
constexpr const char* HTTPLIB_SONAME = QUELM_HTTPLIB_SONAME;

void* library() {
  static void* lib = dlopen(HTTPLIB_SONAME, RTLD_NOW | RTLD_LOCAL);
  static std::string error = lib ? "" : [] {
    const char* why = dlerror();
    return std::string(why ? why : "unknown reason");
  }();
  if (!lib) {
    throw std::runtime_error(std::string("the HTTP server library ") + HTTPLIB_SONAME +
                             " could not be loaded: " + error);
  }
  return lib;
}

void* function(const char* symbol) {
  void* fn = dlsym(library(), symbol);
  if (!fn) {
    throw std::runtime_error(std::string("the HTTP server library ") + HTTPLIB_SONAME + " lacks " +
                             symbol);
  }
  return fn;
}

template <typename Fn>
Fn resolve(const char* symbol) {
  return reinterpret_cast<Fn>(function(symbol));
}

}  // namespace

// Defines NAME with the symbol SYMBOL; the call goes to the library's SYMBOL.
#define QUELM_HTTPLIB_FORWARD(RET, NAME, SYMBOL, PARAMS, ARGS) \
  RET NAME PARAMS __asm__(SYMBOL);                             \
  RET NAME PARAMS {                                            \
    static const auto fn = resolve<RET(*) PARAMS>(SYMBOL);     \
    return fn ARGS;                                            \
  }

using Str = std::string;

QUELM_HTTPLIB_FORWARD(void, server_construct, "_ZN7httplib6ServerC1Ev", (void* self), (self))
QUELM_HTTPLIB_FORWARD(void, server_destroy, "_ZN7httplib6ServerD1Ev", (void* self), (self))
QUELM_HTTPLIB_FORWARD(
    bool, server_bind_to_port,
    "_ZN7httplib6Server12bind_to_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEii",
    (void* self, const Str& host, int port, int flags), (self, host, port, flags))
QUELM_HTTPLIB_FORWARD(
    int, server_bind_to_any_port,
    "_ZN7httplib6Server16bind_to_any_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi",
    (void* self, const Str& host, int flags), (self, host, flags))
QUELM_HTTPLIB_FORWARD(bool, server_listen_after_bind, "_ZN7httplib6Server17listen_after_bindEv",
                      (void* self), (self))
QUELM_HTTPLIB_FORWARD(void, server_stop, "_ZN7httplib6Server4stopEv", (void* self), (self))
// The headers (a std::multimap) are taken by value: passed on by address.
QUELM_HTTPLIB_FORWARD(
    void*, server_set_default_headers,
    "_ZN7httplib6Server19set_default_headersESt8multimapINSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEES7_NS_6detail2ciESaISt4pairIKS7_S7_EEE",
    (void* self, void* headers), (self, headers))
// Handlers (std::function) are taken by value: passed on by address.
QUELM_HTTPLIB_FORWARD(
    void*, server_set_exception_handler,
    "_ZN7httplib6Server21set_exception_handlerESt8functionIFvRKNS_7RequestERNS_8ResponseENSt15__"
    "exception_ptr13exception_ptrEEE",
    (void* self, void* handler), (self, handler))
QUELM_HTTPLIB_FORWARD(void*, server_set_socket_options,
                      "_ZN7httplib6Server18set_socket_optionsESt8functionIFviEE",
                      (void* self, void* options), (self, options))
QUELM_HTTPLIB_FORWARD(void*, server_set_payload_max_length,
                      "_ZN7httplib6Server22set_payload_max_lengthEm",
                      (void* self, std::size_t length), (self, length))
QUELM_HTTPLIB_FORWARD(
    void*, server_set_pre_routing_handler,
    "_ZN7httplib6Server23set_pre_routing_handlerESt8functionIFNS0_15HandlerResponseERKNS_"
    "7RequestERNS_8ResponseEEE",
    (void* self, void* handler), (self, handler))
QUELM_HTTPLIB_FORWARD(void*, server_set_keep_alive_max_count,
                      "_ZN7httplib6Server24set_keep_alive_max_countEm",
                      (void* self, std::size_t count), (self, count))
QUELM_HTTPLIB_FORWARD(
    void*, server_post,
    "_ZN7httplib6Server4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvR"
    "KNS_7RequestERNS_8ResponseEEE",
    (void* self, const Str& pattern, void* handler), (self, pattern, handler))
QUELM_HTTPLIB_FORWARD(
    void, response_set_content,
    "_ZN7httplib8Response11set_contentERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
    (void* self, const Str& body, const Str& type), (self, body, type))
QUELM_HTTPLIB_FORWARD(
    bool, request_has_header,
    "_ZNK7httplib7Request10has_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
    (const void* self, const Str& key), (self, key))
// Returns a std::string: the result's address goes first, then the object,
// in the free function as in the member function.
QUELM_HTTPLIB_FORWARD(Str, request_get_header_value,
                      "_ZNK7httplib7Request16get_header_valueERKNSt7__cxx1112basic_"
                      "stringIcSt11char_traitsIcESaIcEEEm",
                      (const void* self, const Str& key, std::size_t id), (self, key, id))

#undef QUELM_HTTPLIB_FORWARD

}  // namespace quelm::dashboard
