#include <gtest/gtest.h>

#include "quelm/cli/commands.hpp"
#include "quelm/forecast/alerts.hpp"
#include "quelm/money/waste.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::cli {
namespace {

// The sources install_sources puts into the alert registry, removed again
// when the test ends so that other tests see the registry empty.
struct Installed {
  Installed() { install_sources(); }
  ~Installed() {
    forecast::alerts::set_outlook_source({});
    forecast::alerts::set_reset_source({});
    forecast::alerts::set_waste_source({});
  }
};

TEST(Sources, ExpensivePromptsJoinTheAlertEvaluationAsWasteAlerts) {
  testing::TempDir dir;
  testing::EnvGuard env{{"QUELM_HOME", dir.path().string()}};
  store::Store st{dir / "quelm.db"};
  const double now = 1750000000;
  // A cold prompt with a 600-token answer that ended two minutes ago.
  store::MetaMap turns{{"a", "turn-1"}, {"b", "turn-1"}};
  store::TokenRow a;
  a.id = "a";
  a.ts = now - 160;
  a.provider = "codex";
  a.session = "s1";
  a.input = 150000;
  a.output = 300;
  store::TokenRow b = a;
  b.id = "b";
  b.ts = now - 120;
  b.input = 1000;
  b.cache_read = 149000;
  st.upsert_tokens({a, b}, nullptr, &turns);
  st.commit();

  EXPECT_TRUE(forecast::alerts::evaluate(st, {}, now).empty());  // no source installed
  Installed sources;
  auto alerts = forecast::alerts::evaluate(st, {}, now);
  ASSERT_EQ(alerts.size(), 1u);
  const auto& w = alerts[0];
  EXPECT_EQ(w.key, "waste:codex:turn-1");
  EXPECT_EQ(w.level, forecast::Level::Info);
  EXPECT_EQ(w.cooldown, forecast::alerts::WASTE_COOLDOWN_S);
  EXPECT_EQ(w.title, "Expensive small answer: 300.6k tokens for a 600-token answer");
  EXPECT_EQ(w.body,
            "The cache had expired, so 150.0k tokens of history were read at full price; the "
            "thread carries 150.0k tokens of history, re-sent on each of its 2 model calls. " +
                std::string(money::waste::ADVICE));
  // Half an hour after the prompt the alert is gone.
  EXPECT_TRUE(forecast::alerts::evaluate(st, {}, now + 1800).empty());
}

}  // namespace
}  // namespace quelm::cli
