/*
 * Implements the two secret stores and chooses between them. FileStore rereads the whole JSON file
 * on every call; set and remove write a complete new file through a temporary that replaces the
 * old one, so each change is a read-modify-write of the whole object. KeyringStore resolves the
 * libsecret and GLib symbols once through dlopen, and every call goes through that table, keyed by
 * the service name plus the entry name as account. default_store tries the keyring and falls back
 * to the file on any exception or when the service is unusable.
 */
#include "quelm/sync/secretstore.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "quelm/base/files.hpp"
#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"

#if __has_include(<libsecret/secret.h>)
#include <libsecret/secret.h>
// Records whether libsecret's headers were found at build time; the library itself is still loaded
// at run time by dlopen.
#define QUELM_HAVE_LIBSECRET 1
#else
#define QUELM_HAVE_LIBSECRET 0
#endif

namespace quelm::sync {

namespace {

constexpr const char* SERVICE = "quelm-sync";
// A secrets file larger than this is not ours: it reads as empty.
constexpr size_t MAX_FILE_BYTES = size_t{1} << 20;

// Each failure (to open, to read within the size cap, to parse, or to get an object) yields an
// empty object, so a missing or damaged file reads as holding no entries. O_NOFOLLOW makes a
// symbolic link at the path fail to open, which also reads as empty.
Json load_file(const std::filesystem::path& p) {
  files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Json::object();
  std::optional<std::string> text = files::read_at_most(fd.get(), MAX_FILE_BYTES);
  if (!text) return Json::object();
  std::optional<Json> doc = json::parse(*text);
  if (!doc || !doc->is_object()) return Json::object();
  return *doc;
}

// Creates any missing parent directories, writes the document and a newline to a 0600 temporary,
// and flushes it to disk. Only then does it commit over the path, so a reader sees either the old
// file or the whole new one.
void save_file(const std::filesystem::path& p, const Json& doc) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  files::TempFile tmp(p, 0600);
  tmp.set_mode(0600);
  tmp.write(json::dump(doc) + "\n");
  tmp.sync();
  tmp.commit();
}

}  // namespace

// The host "localhost:8080" gives "refresh_token@localhost:8080".
std::string refresh_token_entry(std::string_view host) {
  return "refresh_token@" + std::string(host);
}
std::string data_key_entry(std::string_view host) { return "data_key@" + std::string(host); }

// ---- file -----------------------------------------------------------------

FileStore::FileStore(std::filesystem::path path)
    : path_(path.empty() ? util::home() / "sync_secrets.json" : std::move(path)) {}

// A stored value that is not a string reads as absent.
std::optional<std::string> FileStore::get(const std::string& name) {
  Json doc = load_file(path_);
  const Json& v = json::get(doc, name);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

void FileStore::set(const std::string& name, const std::string& value) {
  Json doc = load_file(path_);
  doc[name] = value;
  save_file(path_, doc);
}

void FileStore::remove(const std::string& name) {
  Json doc = load_file(path_);
  if (doc.erase(name) == 0) return;  // nothing removed: the file stays as it is
  save_file(path_, doc);
}

// ---- Secret Service through libsecret ---------------------------------------

#if QUELM_HAVE_LIBSECRET
namespace {

// The functions of libsecret (and of GLib, found through it) that are called.
struct SecretLib {
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&secret_service_get_sync) service_get = nullptr;
  decltype(&secret_collection_for_alias_sync) collection_for_alias = nullptr;
  decltype(&secret_collection_get_locked) collection_locked = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

// Loads the library once per process under call_once. A failure is remembered, so every later call
// throws the same message without retrying, and only the first missing symbol is named. RTLD_LOCAL
// keeps the symbols out of the global namespace.
const SecretLib& secret_lib() {
  static SecretLib lib;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      failure = "libsecret-1.so.0 cannot be loaded";
      return;
    }
    auto sym = [&](auto& fn, const char* name) {
      // dlsym returns void*; the cast gives each field the exact function pointer type taken from
      // its declaration.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (fn == nullptr && failure.empty()) failure = std::string("libsecret lacks ") + name;
    };
    sym(lib.store, "secret_password_store_sync");
    sym(lib.lookup, "secret_password_lookup_sync");
    sym(lib.clear, "secret_password_clear_sync");
    sym(lib.free_password, "secret_password_free");
    sym(lib.service_get, "secret_service_get_sync");
    sym(lib.collection_for_alias, "secret_collection_for_alias_sync");
    sym(lib.collection_locked, "secret_collection_get_locked");
    sym(lib.unref, "g_object_unref");
    sym(lib.error_free, "g_error_free");
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return lib;
}

const SecretSchema* schema() {
  // Matched by the two attributes alone, so entries written by another
  // program under the same service and account are the same entries.
  static const SecretSchema s = {"org.quelm.Sync",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The GError's message (never a secret), freed.
std::string take_error(const SecretLib& lib, GError* err) {
  std::string msg = (err != nullptr && err->message != nullptr) ? err->message : "unknown error";
  if (err != nullptr) lib.error_free(err);
  return msg;
}

// Whether a session bus can be reached without starting one: without it,
// asking for the Secret Service would try to launch a bus.
bool session_bus_known() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An explicit bus address counts as reachable without probing it.
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  // Otherwise the per-user socket at $XDG_RUNTIME_DIR/bus must exist and actually be a socket.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Loading libsecret here makes a missing library throw in the constructor, which default_store
// catches to fall back to the file.
KeyringStore::KeyringStore() { secret_lib(); }

// Checks the bus first, then connects without opening a session or loading collections, and looks
// up the default collection. The result is true only when that collection exists and is unlocked;
// errors are freed and end as false, and both objects are released.
bool KeyringStore::usable() {
  if (!session_bus_known()) return false;
  const SecretLib& lib = secret_lib();
  GError* err = nullptr;
  SecretService* service = lib.service_get(SECRET_SERVICE_NONE, nullptr, &err);
  if (service == nullptr) {
    take_error(lib, err);
    return false;
  }
  SecretCollection* coll = lib.collection_for_alias(service, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, nullptr, &err);
  bool ok = coll != nullptr && lib.collection_locked(coll) == FALSE;
  if (coll != nullptr) lib.unref(coll);
  if (err != nullptr) take_error(lib, err);
  lib.unref(service);
  return ok;
}

// libsecret reports a failure through err and an absent entry as a null result with no error; only
// a failure throws.
std::optional<std::string> KeyringStore::get(const std::string& name) {
  const SecretLib& lib = secret_lib();
  GError* err = nullptr;
  gchar* pw =
      lib.lookup(schema(), nullptr, &err, "service", SERVICE, "account", name.c_str(), nullptr);
  if (err != nullptr) throw std::runtime_error("credential store: " + take_error(lib, err));
  if (pw == nullptr) return std::nullopt;
  std::string out(pw);
  lib.free_password(pw);  // wipes the copy libsecret held
  return out;
}

// Writes to the default collection under a label that shows the entry name; a false result or any
// error throws with libsecret's message.
void KeyringStore::set(const std::string& name, const std::string& value) {
  const SecretLib& lib = secret_lib();
  GError* err = nullptr;
  std::string label = "quelm sync: " + name;
  gboolean ok = lib.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                          nullptr, &err, "service", SERVICE, "account", name.c_str(), nullptr);
  if (ok == FALSE || err != nullptr)
    throw std::runtime_error("credential store: " + take_error(lib, err));
}

void KeyringStore::remove(const std::string& name) {
  const SecretLib& lib = secret_lib();
  GError* err = nullptr;
  lib.clear(schema(), nullptr, &err, "service", SERVICE, "account", name.c_str(), nullptr);
  if (err != nullptr) take_error(lib, err);  // a missing entry is not an error
}

#else  // built without libsecret's headers: no credential store

// Without the headers the constructor throws, and default_store catches that and uses the file
// store.
KeyringStore::KeyringStore() {
  throw std::runtime_error("built without support for the Secret Service");
}
bool KeyringStore::usable() { return false; }
std::optional<std::string> KeyringStore::get(const std::string&) { return std::nullopt; }
void KeyringStore::set(const std::string&, const std::string&) {
  throw std::runtime_error("built without support for the Secret Service");
}
void KeyringStore::remove(const std::string&) {}

#endif

// The keyring is kept only when usable() also passes. A KeyringStore that constructs but finds no
// unlocked default collection is discarded.
std::unique_ptr<SecretStore> default_store() {
  try {
    auto keyring = std::make_unique<KeyringStore>();
    if (keyring->usable()) return keyring;
  } catch (const std::exception&) {  // no library, no bus, no service: the file
  }
  return std::make_unique<FileStore>();
}

}  // namespace quelm::sync
