/*
 * Turns the dashboard's numeric query values into whole-number limits for the threads module, then
 * returns either the thread overview or one conversation with model advice added.
 */
#include "quelm/dashboard/threads_view.hpp"

#include <algorithm>
#include <cmath>

#include "quelm/base/error.hpp"
#include "quelm/threads/advice.hpp"
#include "quelm/threads/threads.hpp"

namespace quelm::dashboard::api {

namespace {

// Truncated toward zero, then limited to [lo, hi]; NaN gives lo.
int whole_within(double v, int lo, int hi) {
  double t = std::trunc(v);
  // !(t >= lo) is true for NaN, since every comparison with NaN is false. For lo 1 and hi 200,
  // 250.7 gives 200 and -3 gives 1.
  if (!(t >= lo)) return lo;
  return t > hi ? hi : static_cast<int>(t);
}

}  // namespace

Json api_threads(double projects, double per, double now) {
  threads::OverviewOptions o;
  o.projects = whole_within(projects, 1, 100);
  o.per_project = whole_within(per, 1, 10);
  return threads::overview(now, threads::Roots::defaults(), o);
}

Json api_thread(const std::string& provider, const std::string& session, double limit, double now) {
  Json c = threads::conversation(provider, session, now, threads::Roots::defaults(),
                                 whole_within(limit, 1, 200));
  // Any result that is not an object is reported as a missing thread.
  if (!c.is_object()) throw NotFound(session);
  const Json& model = c["model"];
  c["advice"] = threads::advice::recommend(
      c["messages"], provider,
      model.is_string() ? std::optional<std::string>(model.get<std::string>()) : std::nullopt);
  return c;
}

}  // namespace quelm::dashboard::api
