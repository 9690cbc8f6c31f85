/*
 * Tests where sync secrets are kept: FileStore holds named entries in a JSON file it keeps at mode
 * 0600, reads damaged content as empty, leaves the file alone when nothing changes, and resolves
 * relative and default paths. default_store must fall back to the file whenever no Secret Service
 * answers, and the keyring test runs only inside a prepared session. Helpers read permission bits,
 * inode and modification time through stat. Each test works in its own TempDir, and EnvGuard sets
 * environment variables for the test's duration.
 */
#include "quelm/sync/secretstore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing.hpp"

namespace quelm::sync {
namespace {

// Masks the file type away, leaving permission, setuid, setgid and sticky bits; a failed stat is
// reported and the zeroed struct then yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Inode and modification time together show whether the file was replaced or rewritten in place.
struct FileIdentity {
  ino_t inode;
  timespec mtime;
};
FileIdentity identity(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

TEST(FileStore, KeepsEntriesInAPrivateFile) {
  testing::TempDir dir;
  FileStore store(dir / "sync_secrets.json");
  EXPECT_EQ(store.kind(), "file");
  // A missing file reads as an empty store rather than an error.
  EXPECT_FALSE(store.get("refresh_token@a.example"));  // no file yet

  // Entry names are the prefix, "@" and the host with any port, as the lookups below spell out.
  store.set(refresh_token_entry("a.example"), "rt-a");
  store.set(refresh_token_entry("b.example:8443"), "rt-b");
  store.set(data_key_entry("a.example"), "key-a");
  EXPECT_EQ(mode_of(store.path()), 0600U);
  EXPECT_EQ(store.get("refresh_token@a.example"), "rt-a");
  EXPECT_EQ(store.get("refresh_token@b.example:8443"), "rt-b");
  EXPECT_FALSE(store.get(data_key_entry("b.example:8443")));
  // An empty host still yields the prefix with "@".
  EXPECT_EQ(data_key_entry(""), "data_key@");

  store.set(refresh_token_entry("a.example"), "rt-a2");
  store.remove(refresh_token_entry("b.example:8443"));
  // A second store on the same path must see the update and the removal, so both were written to
  // disk.
  FileStore again(dir / "sync_secrets.json");
  EXPECT_EQ(again.get("refresh_token@a.example"), "rt-a2");
  EXPECT_FALSE(again.get("refresh_token@b.example:8443"));
  EXPECT_EQ(again.get("data_key@a.example"), "key-a");
  // Nothing but the file itself is left in the folder (no temporaries).
  size_t n = 0;
  // Exactly one entry in the folder means writes leave no temporary file behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1U);
}

TEST(FileStore, DamagedFileReadsAsEmptyAndTheNextWriteReplacesIt) {
  testing::TempDir dir;
  // Malformed text, an array, an empty file and trailing text all read as empty; the next set
  // writes an object holding only the new entry, so the damaged content is dropped, not merged.
  for (const char* damaged : {"{not json", "[\"a\", \"b\"]", "", "{\"a\": \"1\"} trailing"}) {
    SCOPED_TRACE(damaged);
    testing::write_file(dir / "s.json", damaged);
    FileStore store(dir / "s.json");
    EXPECT_FALSE(store.get("x"));
    store.set("refresh_token@h", "v");
    EXPECT_EQ(*json::parse(testing::read_file(dir / "s.json")), Json({{"refresh_token@h", "v"}}));
  }
}

TEST(FileStore, AWiderFileIsReplacedByAPrivateOne) {
  testing::TempDir dir;
  // A 0644 file under a 022 umask must become 0600 after the write, so the store sets the mode
  // itself rather than relying on the umask, which is restored right after.
  testing::write_file(dir / "s.json", R"({"a": "1"})");
  ::chmod((dir / "s.json").c_str(), 0644);
  mode_t old_mask = ::umask(022);
  FileStore store(dir / "s.json");
  store.set("b", "2");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "s.json"), 0600U);
  // A removal rewrites the file and must keep it private too.
  store.remove("a");
  EXPECT_EQ(mode_of(dir / "s.json"), 0600U);
  EXPECT_EQ(store.get("b"), "2");
}

TEST(FileStore, RemovingAMissingEntryLeavesTheFileUntouched) {
  testing::TempDir dir;
  FileStore store(dir / "s.json");
  store.set("a", "1");
  // Equal inode and nanosecond mtime show the file was neither replaced nor rewritten.
  FileIdentity before = identity(store.path());
  store.remove("not-there");
  FileIdentity after = identity(store.path());
  EXPECT_EQ(before.inode, after.inode);
  EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec);
  EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);
  // Removing from a store whose file does not exist must not create the file.
  FileStore none(dir / "none.json");
  none.remove("a");  // no file: nothing created
  EXPECT_FALSE(std::filesystem::exists(dir / "none.json"));
}

TEST(FileStore, ARelativePathIsTakenFromTheWorkingFolder) {
  testing::TempDir dir;
  std::filesystem::path before = std::filesystem::current_path();
  // The working folder is changed for the test and restored before the final check, which then
  // finds the file where the relative path pointed.
  std::filesystem::current_path(dir.path());
  FileStore store("secrets.json");
  store.set("a", "1");
  EXPECT_EQ(FileStore("secrets.json").get("a"), "1");
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::exists(dir / "secrets.json"));
}

TEST(FileStore, DefaultPathIsInTheDataDirectory) {
  testing::TempDir dir;
  testing::EnvGuard env({{"QUELM_HOME", (dir / "data").string()}});
  // With QUELM_HOME set, the default file is sync_secrets.json directly inside it.
  EXPECT_EQ(FileStore().path(), dir / "data" / "sync_secrets.json");
}

// Without a session bus there is no Secret Service to ask: the file.
TEST(SecretStoreDefault, FallsBackToTheFileWithoutASecretService) {
  testing::TempDir dir;
  // std::nullopt unsets the bus address, and XDG_RUNTIME_DIR points at a folder that does not
  // exist.
  testing::EnvGuard env({{"QUELM_HOME", (dir / "data").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                         {"XDG_RUNTIME_DIR", (dir / "no-runtime").string()}});
  auto store = default_store();
  EXPECT_EQ(store->kind(), "file");
  store->set("a", "1");
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "sync_secrets.json"));
}

// A session bus that does not answer (its address names no socket).
TEST(SecretStoreDefault, FallsBackToTheFileWhenTheBusDoesNotAnswer) {
  testing::TempDir dir;
  // The address names a socket path that was never created.
  testing::EnvGuard env({{"QUELM_HOME", (dir / "data").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  EXPECT_EQ(default_store()->kind(), "file");
}

// The real Secret Service: tests/sync/keyring_session.sh runs this binary
// inside dbus-run-session with an unlocked gnome-keyring and sets
// QUELM_TEST_KEYRING=1; elsewhere these tests skip.
TEST(KeyringStore, LiveSecretService) {
  // Skips unless QUELM_TEST_KEYRING is set.
  if (std::getenv("QUELM_TEST_KEYRING") == nullptr)
    GTEST_SKIP() << "needs tests/sync/keyring_session.sh (a session bus and gnome-keyring)";
  testing::TempDir dir;
  testing::EnvGuard env({{"QUELM_HOME", (dir / "data").string()}});
  auto store = default_store();
  ASSERT_EQ(store->kind(), "keyring");
  std::string name = refresh_token_entry("relay.example:8443");
  // The fresh keyring must not hold the entry yet.
  EXPECT_FALSE(store->get(name));
  store->set(name, "rt-1");
  store->set(refresh_token_entry("other.example"), "rt-other");
  EXPECT_EQ(store->get(name), "rt-1");
  store->set(name, "rt-2");  // replaces
  EXPECT_EQ(store->get(name), "rt-2");
  // A KeyringStore built directly, separate from the default store.
  KeyringStore second;  // another client of the same service sees it
  EXPECT_EQ(second.get(name), "rt-2");
  store->remove(name);
  // A second removal of a missing entry must not throw.
  store->remove(name);  // missing: not an error
  EXPECT_FALSE(store->get(name));
  EXPECT_EQ(store->get(refresh_token_entry("other.example")), "rt-other");
  // Nothing went to the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "sync_secrets.json"));
}

}  // namespace
}  // namespace quelm::sync
