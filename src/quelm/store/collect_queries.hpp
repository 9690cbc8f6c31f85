// What the collectors ask of the store beyond the Store's own write paths:
// the newest quota readings the usage pollers judge their schedule and
// staleness by (collect/claude_api, collect/codex_api), and the connection
// settings an ingestion pass raises for its length (collect/ingest).
//
// Tables: limit_samples. Connection settings: cache_size, wal_autocheckpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/store/sqlite.hpp"

namespace quelm::store {

// The time of the newest Claude reading taken from the usage endpoint
// (source 'api'); absent when there is none.
std::optional<double> newest_claude_api_reading(Db& db);

// The time of the newest reading of one window; absent when it has none.
std::optional<double> newest_window_reading(Db& db, const std::string& provider,
                                            const std::string& win);

// The newest reading of a window: how much was used and when it resets.
struct WindowReading {
  double used_pct;
  std::optional<double> resets_at;
};

// The newest reading of each Codex window.
std::vector<WindowReading> newest_codex_readings(Db& db);

// A connection's page cache size (pages, or KiB when negative) and the WAL
// size in pages at which a commit checkpoints.
struct CacheSettings {
  int64_t cache_size;
  int64_t wal_autocheckpoint;
};

// The connection's current settings; absent when SQLite reports either one
// as nothing.
std::optional<CacheSettings> cache_settings(Db& db);
void set_cache_settings(Db& db, const CacheSettings& s);

}  // namespace quelm::store
