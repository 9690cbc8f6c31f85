// Where the phone sync keeps its two secrets: the cloud session's refresh
// token and the data key. Never the database, a log or a command line.
//
// "keyring": the desktop's Secret Service through libsecret (service
// "quelm-sync", account = entry name), used only when its default collection
// exists and is unlocked. libsecret is loaded at run time, so the program runs
// on machines without it. "file": sync_secrets.json in the data directory, a
// JSON object of entry names to values, only ever written as a new 0600 file
// that replaces the old one in one step.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelm::sync {

class SecretStore {
 public:
  SecretStore() = default;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;
  virtual ~SecretStore() = default;

  // The stored text, or absent when there is none.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Stores or replaces. Failures throw.
  virtual void set(const std::string& name, const std::string& value) = 0;
  // Removes; a missing entry is not an error.
  virtual void remove(const std::string& name) = 0;
  // "keyring" or "file".
  virtual std::string kind() const = 0;
};

// Entry names: secrets of different cloud addresses never mix.
std::string refresh_token_entry(std::string_view host);
std::string data_key_entry(std::string_view host);

class FileStore : public SecretStore {
 public:
  // By default sync_secrets.json in the data directory.
  explicit FileStore(std::filesystem::path path = {});
  std::optional<std::string> get(const std::string& name) override;
  void set(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  std::string kind() const override { return "file"; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class KeyringStore : public SecretStore {
 public:
  // Throws std::runtime_error when libsecret cannot be loaded. Whether the
  // Secret Service is usable is usable()'s question.
  KeyringStore();
  // The Secret Service answers and its default collection is unlocked.
  bool usable();
  std::optional<std::string> get(const std::string& name) override;
  void set(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  std::string kind() const override { return "keyring"; }
};

// A KeyringStore when libsecret loads and a usable Secret Service is on the
// session bus; on any other outcome, error included, a FileStore on the
// default path.
std::unique_ptr<SecretStore> default_store();

}  // namespace quelm::sync
