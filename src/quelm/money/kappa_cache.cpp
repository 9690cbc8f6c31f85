#include "quelm/money/kappa_cache.hpp"

#include <cmath>
#include <filesystem>
#include <string>

#include "quelm/base/files.hpp"
#include "quelm/store/token_sums.hpp"

namespace quelm::money {

namespace {

// Changes whenever the way kappa is computed changes, so that a file kept by
// another version is never taken.
constexpr int FORMAT = 2;

std::filesystem::path kappa_file(store::Store& st) {
  return std::filesystem::path(st.path()).parent_path() / KAPPA_FILE;
}

// The database the kept kappa belongs to: another file in the same folder
// (a copy) may hold the same revisions.
Json db_name(store::Store& st) { return std::filesystem::path(st.path()).filename().string(); }

// Revisions are written as text: they use all 64 bits, more than a JSON
// number keeps exactly.
Json rev_json(const std::optional<int64_t>& r) {
  return r ? Json(std::to_string(*r)) : Json(nullptr);
}

}  // namespace

std::optional<KappaInputs> kappa_inputs(store::Store& st) {
  const store::Revision tokens = store::data_revision(st.conn(), "token_events:claude");
  if (!tokens.present) return std::nullopt;
  return KappaInputs{tokens.rev, store::data_revision(st.conn(), "cost_samples").rev};
}

std::optional<Kappa> read_kappa(store::Store& st, const KappaInputs& in, double now) {
  auto text = files::read(kappa_file(st));
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto n = [&](const char* key) { return json::number(json::get(*j, key)); };
  const Json& until = json::get(*j, "until");
  auto at = n("at");
  auto kappa = n("kappa");
  auto sessions = n("sessions");
  auto reported = n("reported");
  if (n("format") != FORMAT || json::get(*j, "db") != db_name(st) ||
      json::get(*j, "tokens_rev") != rev_json(in.tokens) ||
      json::get(*j, "costs_rev") != rev_json(in.costs) || !at || !kappa || !sessions || !reported ||
      *at > now)
    return std::nullopt;
  // No end is written as null (the data alone decides).
  if (!until.is_null()) {
    auto u = json::number(until);
    if (!u || !(now < *u)) return std::nullopt;
  }
  return Kappa{*kappa, static_cast<int>(*sessions), *reported};
}

void write_kappa(store::Store& st, const KappaInputs& in, const Kappa& k, double at, double until) {
  Json j = Json::object();
  j["format"] = FORMAT;
  j["db"] = db_name(st);
  j["tokens_rev"] = rev_json(in.tokens);
  j["costs_rev"] = rev_json(in.costs);
  j["at"] = at;
  j["until"] = std::isfinite(until) ? Json(until) : Json(nullptr);
  j["kappa"] = k.kappa;
  j["sessions"] = k.sessions;
  j["reported"] = k.reported;
  try {
    files::write_private(kappa_file(st), json::dump(j), false);
  } catch (const std::exception&) {
  }
}

Kappa cached_kappa(store::Store& st, double now) {
  const auto in = kappa_inputs(st);
  if (in) {
    if (auto k = read_kappa(st, *in, now)) return *k;
  }
  double until = 0;
  const Kappa k = kappa(st, now, &until);
  if (in) write_kappa(st, *in, k, now, until);
  return k;
}

}  // namespace quelm::money
