#include "platform/route.hpp"

#include <gtest/gtest.h>

#include "platform/session.hpp"

namespace nelvo::platform {
namespace {

struct FakeRoute {
  std::string provider;
  std::string model;
  std::string detail;
};

std::vector<FakeRoute> resolve() {
  return resolve_provider_chain<FakeRoute>(
      "screenshot prompt",
      [](std::string model, HostedRouteInputs in) {
        return FakeRoute{kHostedRouteProvider, std::move(model), in.session.token + "|" + in.instructions + "|" +
                                                                     in.transcript + "|" + in.workflow};
      },
      [] { return std::vector<FakeRoute>{{"openai", "gpt", ""}, {"ollama", "llama", ""}}; });
}

TEST(PlatformRoute, HostedModelChoice) {
  struct Case {
    std::map<std::string, std::string> answers;
    std::string model;
    std::string route_model;
  };
  const Case cases[] = {
      {{{"written", "w"}}, "m", "w"},
      {{}, "m", "m"},
      {{}, "", "written"},
      {{{"written", ""}}, "m", "m"},
      {{{"interview", "i"}}, "m", "m"},
  };
  for (const auto& c : cases) {
    replace_session({"https://a.example", "tok", c.model, c.answers, "k"});
    auto chain = resolve();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].provider, "compatible");
    EXPECT_EQ(chain[0].model, c.route_model);
    EXPECT_EQ(chain[0].detail, "tok|screenshot prompt||written");
  }
}

TEST(PlatformRoute, ModesWithoutAToken) {
  replace_session({"https://a.example", "", "m", {}, "k"});
  EXPECT_TRUE(resolve().empty());  // never the configured providers
  replace_session({});
  ASSERT_EQ(resolve().size(), 2u);
  EXPECT_EQ(resolve()[0].provider, "openai");
}

TEST(PlatformRoute, CompatibleOnlyRule) {
  const std::vector<std::string> profiles = {"p1", "p2"};
  struct Case {
    std::string active;
    std::vector<std::string> order;
    std::vector<std::string> disabled;
    bool rule;
  };
  const Case cases[] = {
      {"p2", {"openai", "compatible", "ollama"}, {"openai"}, true},
      {"p3", {"openai", "compatible"}, {"openai"}, false},
      {"", {"compatible"}, {}, false},
      {"p1", {"openai", "compatible"}, {}, false},
      {"p1", {}, {}, false},
      {"p1", {"compatible"}, {"compatible"}, false},
      {"p1", {"Compatible"}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(compatible_only_rule(c.active, profiles, c.order, c.disabled), c.rule);
}

}  // namespace
}  // namespace nelvo::platform
