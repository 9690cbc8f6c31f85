// Upgrades of files made by earlier versions that would hold the write lock
// for seconds if done at once, so no opening does them (the opening may be a
// hook's, and Claude Code cancels the status line after about 300 ms). The
// opening only adds what is quick (empty tables and triggers); the collector
// then fills them in short write transactions (upgrade_step), and queries
// read the old way until a part is complete.
//
// The parts:
// - token sums (token_sums module): the events stored before the sums existed;
// - Claude's poller readings: a file made before the partial index limit_api
//   (poller readings by provider and time) gets the table api_readings
//   instead, kept by triggers on limit_samples and filled from the stored
//   readings. Without either, finding the newest poller reading reads every
//   Claude reading of the file (a second on a year of readings).
// - kappa sessions (kappa_sessions module): the sessions that reported costs
//   before the table existed, and the session index of the token sums.
//
// Tables: api_readings, api_readings_fill (written); limit_samples (read).
#pragma once

#include <cstdint>
#include <optional>

#include "quelm/store/sqlite.hpp"

namespace quelm::store {

// Creates, inside the caller's write transaction, what the upgrades of a
// file need first; quick whatever the file's size. New files get the index
// limit_api with their readings table and need none of it.
void prepare_upgrades(Db& db);
// Whether prepare_upgrades has nothing left to create.
bool upgrades_prepared(Db& db);

struct UpgradeState {
  int64_t token_events_left = 0;  // stored token events not yet in the sums
  bool readings_left = false;     // the poller readings are still being indexed
  bool sessions_left = false;     // the sessions' cost reports are still being summed up
  bool pending() const { return token_events_left > 0 || readings_left || sessions_left; }
};
// What is left to do (counting the token events reads their index).
UpgradeState upgrade_state(Db& db);
// Whether any upgrade is left, without counting.
bool upgrade_pending(Db& db);

// One short step of the upgrades, inside the caller's write transaction:
// at most `rows` token events or readings. Returns true when nothing is left.
bool upgrade_step(Db& db, int64_t rows);

// Whether the poller readings of the file can be found without reading every
// reading: limit_api exists, or api_readings is complete.
enum class ApiReadings { Index, Table, None };
ApiReadings api_readings_source(Db& db);

}  // namespace quelm::store
