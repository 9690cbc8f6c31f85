// The kappa cache (kappa_cache.json beside the database): kappa with the
// fingerprint of its inputs, so that no caller adds up the sessions again
// while nothing it rests on has changed. The fingerprint is the store's
// revisions of the Claude token events and of cost_samples (moved on by
// triggers at every change) and the span of time over which the same data
// gives the same kappa (kappa's `until`). Whoever computes kappa keeps
// it here: the money lines, the dashboard's status and token answers, the
// runway report.
#pragma once

#include <cstdint>
#include <optional>

#include "quelm/money/pricing.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money {

inline constexpr const char* KAPPA_FILE = "kappa_cache.json";

// The revisions kappa is computed from; absent when the file keeps none (a
// file that no writable opening of this version has prepared).
struct KappaInputs {
  std::optional<int64_t> tokens;  // Claude token events
  std::optional<int64_t> costs;   // cost_samples
  bool operator==(const KappaInputs&) const = default;
};
std::optional<KappaInputs> kappa_inputs(store::Store& st);

// The kept kappa when it was computed from `in`, at or before `now`, and
// stays valid after `now`; absent otherwise (or when the file is missing or
// unreadable).
std::optional<Kappa> read_kappa(store::Store& st, const KappaInputs& in, double now);

// Keeps `k`, computed at `at` from `in` and valid before `until`. Best effort:
// a folder that cannot be written only costs the next caller the computation.
void write_kappa(store::Store& st, const KappaInputs& in, const Kappa& k, double at, double until);

// kappa as of `now`: the kept one when its inputs are unchanged, else
// computed (pricing the month of Claude sessions) and kept. The revisions are
// read before the data, so a change made meanwhile only makes the next caller
// compute again.
Kappa cached_kappa(store::Store& st, double now);

}  // namespace quelm::money
