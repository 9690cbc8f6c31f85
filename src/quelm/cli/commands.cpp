/*
 * Implements the `ingest`, `rebuild`, `status`, `tokens`, `runway`, `statusline` and
 * `install-hint` commands. It also has install_sources, which registers the callbacks the alerts
 * and snapshot modules call back into: the extra-usage outlook, expiring Codex resets, waste
 * alerts and the dashboard API answers used for phone snapshots. cli::main calls install_sources
 * before running any command. Most commands open the store, optionally ingest the logs first, and
 * then print a table, report lines or JSON records. The statusline hook always exits 0 and prints
 * a fallback line on any error.
 */
#include "quelm/cli/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/collector.hpp"
#include "quelm/cli/driver.hpp"
#include "quelm/cli/token_periods.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/collect/statusline.hpp"
#include "quelm/dashboard/api.hpp"
#include "quelm/dashboard/audit_view.hpp"
#include "quelm/forecast/alerts.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/forecast/render.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/money/runway.hpp"
#include "quelm/money/waste.hpp"
#include "quelm/store/cli_queries.hpp"
#include "quelm/store/dashboard_queries.hpp"
#include "quelm/sync/snapshot.hpp"

namespace quelm::cli {

int cmd_ingest(const IngestOpts& o) {
  double t0 = util::now();
  const std::filesystem::path db = store::Store::default_path();
  std::optional<std::pair<int64_t, int64_t>> counts;
  std::error_code ec;
  // A missing database goes through ingest_into_new_store. If that gives no counts, the file
  // exists, or the existence check itself failed, ingestion runs on an opened store.
  if (!std::filesystem::exists(db, ec) && !ec)
    counts = ingest_into_new_store(db, o.ingestion.since(), t0);
  if (!counts) {
    store::Store st(db);
    counts = run_ingest(st, o.ingestion.since(), t0);
  }
  double dt = util::now() - t0;
  std::cout << "ingested claude=" << counts->first << " codex=" << counts->second
            << " token events in " << pyfmt::fixed(dt, 1) << "s -> " << db.string() << "\n";
  return 0;
}

int cmd_rebuild(const RebuildOpts& o) {
  // Without --yes, this only explains what would be deleted and exits 0 without changes.
  if (!o.yes) {
    std::cout
        << "rebuild deletes Codex limit/credit samples, all token events and file offsets, then "
           "re-reads the logs.\n"
           "Claude limit samples and extra-usage history are kept. Stop any running `quelm watch` "
           "first.\n"
           "Re-run with --yes to proceed (add --all to re-read logs older than --since-days).\n";
    return 0;
  }
  double t0 = util::now();
  store::Store st;
  // The log-derived rows and the two kv keys are deleted in one transaction, so a failure leaves
  // the old data whole.
  st.begin();
  store::delete_log_derived_rows(st);
  st.kv_del("spend_last:codex:balance");
  st.kv_del("rebuild_tokens");
  st.commit();
  st.clear_window_cache();
  // stale_skipped is a running counter on the store, so the report shows only what this re-ingest
  // skipped.
  int before = st.stale_skipped;
  auto [a, b] = run_ingest(st, o.ingestion.since(), t0);
  std::string list;
  for (const auto& c : store::limit_sample_counts(st)) {
    if (!list.empty()) list += ", ";
    list += c.provider + "/" + c.win + "=" + std::to_string(c.count);
  }
  double dt = util::now() - t0;
  std::cout << "rebuilt in " << pyfmt::fixed(dt, 1) << "s: claude=" << a << " codex=" << b
            << " token events; limit samples: " << list
            << "; stale skipped: " << st.stale_skipped - before << "\n";
  return 0;
}

namespace {

// Notes about the providers' own state printed before the collector line (the
// Codex limit-reset reading, the staleness of Claude's readings), each only
// when there is something to say.
std::vector<std::string> provider_lines(store::Store& st, double now) {
  std::vector<std::string> out;
  if (auto l = collect::codex_api::status_line(st, now)) out.push_back(*l);
  if (auto l = collect::claude_api::summary_line(st, now)) out.push_back(*l);
  return out;
}

}  // namespace

void install_sources() {
  forecast::alerts::set_outlook_source(
      [](store::Store& st, double now) -> std::optional<forecast::alerts::ExtraUsageOutlook> {
        // When no Claude horizon can be computed, the alerts get no extra-usage outlook.
        auto h = money::claude_horizon(st, forecast::forecast_all(st, now), now, nullptr, true);
        if (!h) return std::nullopt;
        forecast::alerts::ExtraUsageOutlook o;
        o.extra_enabled = h->enabled;
        o.currency = h->currency;
        // Each scenario contributes its week's credit.
        o.typical = h->typical().week.credit;
        o.lighter = h->lighter().week.credit;
        o.heavier = h->heavier().week.credit;
        o.cap_left = h->cap_left;
        return o;
      });
  forecast::alerts::set_reset_source([](store::Store& st, double now) {
    std::vector<forecast::alerts::ExpiringReset> out;
    const auto reading = collect::codex_api::load(st, now);
    // Only Codex entries that expire within REMIND_BEFORE_S of `now` become reset alerts.
    for (const auto& c :
         collect::codex_api::expiring(reading, now, collect::codex_api::REMIND_BEFORE_S))
      out.push_back({c.id, c.title, c.expires_at, collect::codex_api::fmt_expiry(c.expires_at)});
    return out;
  });
  forecast::alerts::set_waste_source([](store::Store& st, double now) {
    std::vector<forecast::alerts::WasteItem> out;
    // The waste alerts are moved into the alert module's own item type.
    for (auto& a : money::waste::alerts(st, now))
      out.push_back({std::move(a.turn), std::move(a.title), std::move(a.body)});
    return out;
  });
  install_snapshot_source();
}

void install_snapshot_source() {
  // The phone's snapshots start from the dashboard's API answers.
  namespace api = dashboard::api;
  sync::snapshot::ApiSource src;
  // Snapshots always use the reported reset mode. The other API calls are passed through
  // unchanged.
  src.status = [](store::Store& st, double now) {
    return api::api_status(st, forecast::ResetMode::Reported, now);
  };
  src.series = api::api_series;
  src.tokens = api::api_tokens;
  src.savings = api::api_savings;
  src.prompts = api::api_prompts;
  src.audit = api::api_audit;
  sync::snapshot::set_api_source(std::move(src));
}

namespace {

// Trailing slashes are removed first, so "/home/u/proj/" gives "proj". A lone "/" keeps its slash
// and gives an empty string.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A project folder inside the user's home shown as "~/...".
std::string tilde(const std::string& label, const std::string& home) {
  // For example, with home "/home/u", "/home/u/proj" becomes "~/proj". "/home/user2" is left as
  // is, because the character after the prefix must be '/'. An empty or root home never
  // abbreviates.
  if (home.empty() || home == "/") return label;
  if (label == home) return "~";
  if (label.size() > home.size() && label.compare(0, home.size(), home) == 0 &&
      label[home.size()] == '/')
    return "~" + label.substr(home.size());
  return label;
}

// Token sums since `since` grouped by provider and `by`, largest total first.
std::vector<forecast::render::TokenSum> token_sums(store::Store& st, double since,
                                                   const std::string& by) {
  const std::string home = util::user_home().string();
  std::vector<forecast::render::TokenSum> out;
  // One query per provider keeps to the (provider, ts) index.
  for (const char* provider : {"claude", "codex"}) {
    for (const auto& g : store::token_sums_by(st, provider, since, by)) {
      forecast::render::TokenSum r;
      r.provider = provider;
      // A session row is labelled with the first 8 characters of its id and the last component of
      // its project. Either part is "?" when missing.
      if (by == "session") {
        const auto& session = g.key;
        const auto& project = g.project;
        r.label = (session && !session->empty() ? session->substr(0, 8) : "?") + " " +
                  (project && !project->empty() ? last_component(*project) : "?");
      } else {
        r.label = g.key.value_or("");
        if (by == "project") r.label = tilde(r.label, home);
      }
      r.input = g.input;
      r.cache_read = g.cache_read;
      r.cache_write = g.cache_write;
      r.output = g.output;
      out.push_back(std::move(r));
    }
  }
  // A missing count adds 0. The stable sort keeps equal totals in query order, so Claude comes
  // before Codex.
  auto total = [](const forecast::render::TokenSum& r) {
    return r.input.value_or(0) + r.cache_read.value_or(0) + r.cache_write.value_or(0) +
           r.output.value_or(0);
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return total(a) > total(b); });
  return out;
}

}  // namespace

int cmd_status(const StatusOpts& o) {
  // WriteIfPossible lets status run even where the store cannot be written.
  store::Store st(std::nullopt, store::Access::WriteIfPossible);
  // Every window's forecast reads the same days of the table: a page cache
  // that holds them spares re-reading them once per window.
  store::enlarge_page_cache(st);
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  std::optional<std::string> polled = run_polls(st, o.polls);
  const double now = util::now();
  // The table shows no wall-clock rate, the JSON form shows every field.
  auto forecasts = forecast::forecast_all(st, now, o.reset_mode, 14, !o.json);
  // JSON output returns early, so the poll line, money lines and collector line appear only in the
  // table form.
  if (o.json) {
    Json arr = Json::array();
    for (const auto& f : forecasts) arr.push_back(forecast::to_dict(f));
    json::DumpOptions d;
    d.indent = 2;
    // An infinite pace (a full window still being used) is written as null so
    // that every JSON reader accepts the output.
    d.non_finite = json::NonFinite::Null;
    std::cout << json::dump(arr, d) << "\n";
    return 0;
  }
  if (polled) std::cout << *polled << "\n";
  std::cout << forecast::render::status_table(forecasts, now) << "\n";
  for (const std::string& l : money::all_lines(st, forecasts, now)) std::cout << l << "\n";
  for (const std::string& l : provider_lines(st, now)) std::cout << "  " << l << "\n";
  std::cout << "  " << collector_line(st, now) << "\n";
  if (auto l = upgrade_line(st, now)) std::cout << "  " << *l << "\n";
  return 0;
}

namespace {

// A date option's day, or a message on standard error.
std::optional<int64_t> date_option(const char* name, const std::optional<std::string>& value) {
  // The caller must pass an option that is set, because the value is dereferenced. On a bad date
  // the message is printed here and nullopt is returned.
  auto day = token_periods::parse_date(*value);
  if (!day)
    std::cerr << "quelm: " << name << ": expected a date of the form YYYY-MM-DD, got '" << *value
              << "'\n";
  return day;
}

void print_records(const std::vector<Json>& records) {
  for (const Json& r : records) std::cout << json::dump(r) << "\n";
}

int tokens_by_period(store::Store& st, const TokensOpts& o, token_periods::Period p, double now) {
  namespace tp = token_periods;
  std::optional<int64_t> first, last;
  if (o.since) {
    first = date_option("--since", o.since);
    if (!first) return 2;
  }
  if (o.until) {
    last = date_option("--until", o.until);
    if (!last) return 2;
  }
  // Both dates are local day numbers, so --until earlier than --since is rejected with status 2.
  if (first && last && *last < *first) {
    std::cerr << "quelm: --until " << *o.until << " is before --since " << *o.since << "\n";
    return 2;
  }
  const int64_t today = tp::local_today(now);
  std::string title = std::string("tokens by ") + tp::text(p) + ", ";
  double since = 0;
  // --hours sets the range only when --since is absent. Otherwise the range runs from --since, or
  // the period's default first day, to --until or today.
  if (!first && o.hours) {
    since = now - *o.hours * 3600;
    title += "last " + pyfmt::g(*o.hours) + "h";
  } else {
    if (!first) first = tp::default_first_day(today, p);
    since = tp::local_day_start(*first);
    title += tp::date_text(*first) + " to " + tp::date_text(last.value_or(today));
  }
  const auto rows = tp::group(store::token_sums_by_bucket(st, since, false), p, last);
  const auto sums = tp::totals(rows);
  if (o.json) {
    std::vector<Json> records;
    // The JSON form prints the period rows first and then the totals, one record per line.
    for (const auto* part : {&rows, &sums})
      for (const auto& r : *part) records.push_back(tp::record(r));
    print_records(records);
    return 0;
  }
  std::cout << tp::table(rows, sums, title, p) << "\n";
  return 0;
}

}  // namespace

int cmd_tokens(const TokensOpts& o) {
  store::Store st(std::nullopt, store::Access::WriteIfPossible);
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  const double now = util::now();
  // --by day, week or month goes to the period table. Any other --by value groups over a time
  // range.
  if (auto p = token_periods::parse_period(o.by)) return tokens_by_period(st, o, *p, now);
  if (o.until) {
    std::cerr << "quelm: --until goes with --by day, week or month\n";
    return 2;
  }
  // The default range is the last 5 hours. --since replaces it with the start of that local day.
  const double hours = o.hours.value_or(5);
  double since = now - hours * 3600;
  std::string title = "tokens by " + o.by + ", last " + pyfmt::g(hours) + "h";
  if (o.since) {
    auto day = date_option("--since", o.since);
    if (!day) return 2;
    since = token_periods::local_day_start(*day);
    title = "tokens by " + o.by + ", since " + *o.since;
  }
  auto rows = token_sums(st, since, o.by);
  // --top caps the rows, and a negative --top shows none.
  rows.resize(std::min(rows.size(), static_cast<size_t>(std::max(o.top, 0))));
  if (o.json) {
    std::vector<Json> records;
    for (const auto& r : rows) {
      const int64_t in = r.input.value_or(0), cr = r.cache_read.value_or(0),
                    cw = r.cache_write.value_or(0), out = r.output.value_or(0);
      Json usd = nullptr;
      // Cost is computed only for Claude rows grouped by model, using per-million-token prices.
      // For example, 2000000 input tokens at an input price of 3 add 6. Every other row's "usd" is
      // null.
      if (o.by == "model" && r.provider == "claude") {
        const money::Prices& pr = money::prices(money::family(r.label));
        usd = (static_cast<double>(in) * pr.input + static_cast<double>(out) * pr.output +
               static_cast<double>(cr) * pr.cache_read + static_cast<double>(cw) * pr.cache_write) /
              1e6;
      }
      records.push_back(Json{{"provider", r.provider},
                             {o.by, r.label},
                             {"input", in},
                             {"cache_read", cr},
                             {"cache_write", cw},
                             {"output", out},
                             {"total", in + cr + cw + out},
                             {"usd", usd}});
    }
    print_records(records);
    return 0;
  }
  std::cout << forecast::render::tokens_table(rows, title, o.by) << "\n";
  return 0;
}

int cmd_runway(const RunwayOpts& o) {
  store::Store st(std::nullopt, store::Access::WriteIfPossible);
  store::enlarge_page_cache(st);
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  const double now = util::now();
  auto forecasts = forecast::forecast_all(st, now, o.reset_mode);
  for (const std::string& l : money::runway_report(st, forecasts, now)) std::cout << l << "\n";
  return 0;
}

int cmd_statusline(const StatuslineOpts& o) {
  // The hook prints one line and exits 0 whatever happens, also when Claude
  // Code has stopped reading.
  std::signal(SIGPIPE, SIG_IGN);
  std::string out;
  try {
    out = collect::statusline::run(collect::statusline::read_input(STDIN_FILENO), o.line);
  } catch (...) {
    out = "quelm: Error";
  }
  // --quiet still runs the hook but prints nothing. The exit status is 0 either way.
  if (!o.quiet) std::cout << out << "\n" << std::flush;
  return 0;
}

int cmd_install_hint(const InstallHintOpts& o) {
  // The hint is built from this program's launcher path and the default database path.
  std::cout << collect::statusline::install_hint(util::launcher_path().string(), o.with_codex,
                                                 store::Store::default_path().string());
  return 0;
}

}  // namespace quelm::cli
