#include "state.hpp"

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::state {
namespace {

TEST(AppState, FetchBeforeRegistrationPanicsAndTheFirstRegistrationWins) {
  testing::AppFixture app;
  auto previous = base::set_panic_hook([](const std::string&) {});
  try {
    app.managed.get();
    ADD_FAILURE() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_NE(p.text.find("state() called before manage() for nelvo_lib::state::AppState"), std::string::npos);
  }
  base::set_panic_hook(previous);

  auto first = std::make_shared<AppState>(app.service_refs());
  EXPECT_TRUE(app.managed.manage(first));
  EXPECT_FALSE(app.managed.manage(std::make_shared<AppState>(app.service_refs())));
  EXPECT_EQ(&app.managed.get(), first.get());
  EXPECT_EQ(first->read_gate(), Gate::NeedsPermission);
  EXPECT_STREQ(debug_name(Gate::Main), "Main");
  EXPECT_STREQ(event_name(Gate::NeedsPermission), "needs_permission");
}

}  // namespace
}  // namespace nelvo::state
