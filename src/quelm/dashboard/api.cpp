#include "quelm/dashboard/api.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "quelm/base/files.hpp"
#include "quelm/base/regex.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"

namespace quelm::api {

namespace fs = std::filesystem;

namespace {

const std::vector<std::pair<std::string, std::vector<std::string>>> UI_PREFS = {
    {"cardView", {"used", "avail"}},
    {"range", {"6h", "24h", "window", "7d", "30d"}},
    {"theme", {"auto", "light", "dark"}},
};

// Only the allowed keys with allowed values, in the order of the given map.
Json allowed_prefs(const Json& m) {
  Json out = Json::object();
  if (!m.is_object()) return out;
  for (auto it = m.begin(); it != m.end(); ++it) {
    for (const auto& [key, values] : UI_PREFS) {
      if (it.key() != key || !it.value().is_string()) continue;
      for (const auto& v : values)
        if (it.value().get<std::string>() == v) out[key] = v;
    }
  }
  return out;
}

}  // namespace

Json clean(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? v : Json(nullptr);
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(clean(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = clean(it.value());
    return out;
  }
  return v;
}

Json collector_state(store::Store& st, double now) {
  auto hb = json::number(st.kv_get("collector_heartbeat", nullptr));
  if (!hb) return Json{{"state", "never"}, {"age", nullptr}};
  double age = now - *hb;
  return Json{{"state", age <= 300 ? "running" : "stale"}, {"age", age}};
}

Json ui_prefs() {
  auto text = files::read(util::home() / "ui.json");
  if (!text) return Json::object();
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return Json::object();
  return allowed_prefs(*j);
}

Json set_ui_prefs(const Json& changes) {
  Json merged = ui_prefs();
  Json add = allowed_prefs(changes);
  for (auto it = add.begin(); it != add.end(); ++it) merged[it.key()] = it.value();
  try {
    files::atomic_write(util::home() / "ui.json", json::dump(merged));
  } catch (const std::exception&) {
    // The preferences still apply to this answer; the next read starts from the old file.
  }
  return merged;
}

Json log_view(const std::string& raw) {
  static const Regex alert(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ALERT \[(\w+)\] (\w+ \w+: \d+% used, resets in \S+|.*?): (.*)$)",
      Regex::DOTALL);
  static const Regex other(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)$)", Regex::DOTALL);
  std::string text = text::valid_utf8(raw);
  std::vector<std::string> lines = text::split_lines(text);
  if (lines.size() > 2000) lines.erase(lines.begin(), lines.end() - 2000);
  std::vector<std::string> kept;
  for (auto& l : lines) {
    if (l.find(" ALERT ") != std::string::npos || l.find("failed") != std::string::npos ||
        text::lower(l).find("error") != std::string::npos)
      kept.push_back(l);
  }
  Json entries = Json::array();
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> keys;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    Json ts = nullptr;
    std::string level, title, key;
    Json parts = Json::array();
    if (auto m = alert.full_match(*it)) {
      ts = *(*m)[1];
      level = *(*m)[2];
      title = *(*m)[3];
      for (auto& p : text::split(*(*m)[4], "; "))
        if (!p.empty()) parts.push_back(p);
      key = level + " " + title.substr(0, title.find(':'));
    } else {
      title = *it;
      if (auto o = other.full_match(*it)) {
        ts = *(*o)[1];
        title = *(*o)[2];
      }
      level = "error";
      key = "error " + title;
    }
    auto found = index.find(key);
    if (found == index.end()) {
      index[key] = entries.size();
      entries.push_back(Json{{"ts", ts}, {"level", level}, {"title", title}, {"parts", parts}, {"count", 1},
                             {"first", ts}});
    } else {
      Json& e = entries[found->second];
      e["count"] = e["count"].get<int>() + 1;
      e["first"] = ts;
    }
  }
  Json lines_out = Json::array();
  size_t from = kept.size() > 25 ? kept.size() - 25 : 0;
  for (size_t i = from; i < kept.size(); ++i) lines_out.push_back(kept[i]);
  Json first30 = Json::array();
  for (size_t i = 0; i < entries.size() && i < 30; ++i) first30.push_back(entries[i]);
  return Json{{"lines", lines_out}, {"entries", first30}};
}

Json api_log() {
  fs::path p = util::home() / "collector.log";
  auto text = text::read_tail(p, 2000);
  if (!text) return Json{{"lines", Json::array()}, {"entries", Json::array()}};
  return log_view(*text);
}

double number_param(const Query& q, const std::string& name, double dflt) {
  auto it = q.find(name);
  if (it == q.end()) return dflt;
  auto v = text::parse_float(it->second);
  if (!v) throw std::invalid_argument("could not convert string to float: '" + it->second + "'");
  return *v;
}

Json route(store::Store& st, const std::string& path, const Query& q) {
  (void)st;
  (void)q;
  if (path == "/api/prefs") return ui_prefs();
  if (path == "/api/log") return api_log();
  throw NotFound(path);
}

}  // namespace quelm::api
