// One process of the concurrent-refresh test: a fresh cloud client (no
// access token, so it must refresh first) lists the account's devices.
// usage: quelm_sync_probe URL SECRETS_FILE LOCK_FILE
// Prints "devices N", or the error's code and message, and exits 0 or 1.
#include <iostream>
#include <memory>

#include "quelm/base/error.hpp"
#include "quelm/sync/client.hpp"
#include "quelm/sync/secretstore.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quelm_sync_probe URL SECRETS_FILE LOCK_FILE\n";
    return 2;
  }
  try {
    quelm::sync::CloudClient::Options o;
    o.lock_path = argv[3];
    quelm::sync::CloudClient client(argv[1], std::make_shared<quelm::sync::FileStore>(argv[2]), o);
    size_t n = client.devices().size();
    std::cout << "devices " << n << "\n";
    return 0;
  } catch (const quelm::SyncError& e) {
    std::cout << "error " << e.code << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
  }
  return 1;
}
