// Builds every snapshot kind from a small store made in a temporary data
// folder and prints them as one JSON object, kind -> snapshot, for the schema
// check of the contract documents (check_schemas.py).
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/commands.hpp"
#include "quelm/store/db.hpp"
#include "quelm/sync/snapshot.hpp"

// The temporary folder, the QUELM_HOME setting and the store must be set up before any snapshot is
// built, and the folder is removed at the end whether the try block succeeded or not.
int main() {
  namespace fs = std::filesystem;
  using quelm::Json;
  namespace snap = quelm::sync::snapshot;
  char tmpl[] = "/tmp/quelm-snapshots-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created folder and is
  // used both for the path and for QUELM_HOME; on failure nothing was created, so the early return
  // has nothing to clean up.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;
  ::setenv("QUELM_HOME", tmpl, 1);
  Json out = Json::object();
  int rc = 0;
  try {
    quelm::cli::install_snapshot_source();
    quelm::store::Store st(dir / "quelm.db");
    const double now = quelm::util::now();
    // One claude/5h and one codex/7d sample every 600 s over the last three hours; claude starts
    // at 10 % and gains one point per step, codex starts at 20 % and gains half a point per step.
    for (double t = now - 3 * 3600; t < now; t += 600) {
      st.add_limit_sample("claude", "5h", t, 10 + (t - now + 3 * 3600) / 600, now + 7200, "api");
      st.add_limit_sample("codex", "7d", t, 20 + (t - now + 3 * 3600) / 1200, now + 86400, "api");
    }
    std::vector<quelm::store::TokenRow> rows = {
        {"a", now - 3600, "claude", "s1", "claude-opus-4", 1000, 100, 10, 1, 0},
        {"b", now - 1800, "codex", "s2", "gpt-5", 500, 50, 0, 0, 20}};
    quelm::store::MetaMap projects = {{"a", "/home/me/src/api"}};
    st.upsert_tokens(rows, &projects);
    st.add_credit("codex", "balance", now - 60, 42.0, "api");
    st.kv_set("codex_reset_credits",
              Json{{"count", 1},
                   {"ts", now},
                   {"credits", Json::array({{{"id", "c1"}, {"expires_at", now + 86400}}})}});
    st.commit();
    // The rollup key uses the local calendar day of the later token row (now - 1800), so the
    // rollup snapshot is asked for a day that holds at least that row.
    std::time_t t = static_cast<std::time_t>(now - 1800);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&t));
    out["status"] = snap::status_snapshot(st, now);
    out["series:claude:5h:24h"] = snap::series_snapshot(st, "claude", "5h", "24h", now);
    out["series:codex:7d:30d"] = snap::series_snapshot(st, "codex", "7d", "30d", now);
    out["tokens:24h"] = snap::tokens_snapshot(st, "24h", true, now);
    out["tokens:90d"] = snap::tokens_snapshot(st, "90d", false, now);
    out["savings:30"] = snap::savings_snapshot(st, now);
    out["prompts:7"] = snap::prompts_snapshot(st, now, 7, true);
    out["guard"] = snap::guard_snapshot(st, now);
    out["audit"] = snap::audit_snapshot(st, now);
    out[std::string("rollup:day:") + day] = snap::rollup_snapshot(st, day, true);
    out["alert"] = snap::alert_snapshot("window:claude:5h", "warn", "claude", "Claude 5h at 80 %",
                                        "resets in 2h05m", now);
    // The store is closed before the output is written, so a failure while closing still ends in
    // the catch block with status 1.
    st.close();
    // With NonFinite::Throw, a NaN or infinity in any snapshot makes the dump fail instead of
    // printing JSON the schema check would have to reject.
    std::cout << quelm::json::dump(out, {.non_finite = quelm::json::NonFinite::Throw}) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "snapshot_sample: " << e.what() << "\n";
    rc = 1;
  }
  // Reached on both the success and the failure path, because every std::exception is caught
  // above.
  fs::remove_all(dir);
  return rc;
}
