#include "account/catalog.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account/upstream.hpp"
#include "support/http_server.hpp"

namespace nelvo::account {
namespace {

using nlohmann::json;
using testing::Reply;

TEST(AccountCatalog, ChoosesTheAnswersModel) {
  // Two upstreams: 0 offers a text model and a reader, 1 a text model and a reader.
  const Offered offered = {{"text-a", 0, false}, {"seer-a", 0, true}, {"text-b", 1, false}, {"seer-b", 1, true}};
  const std::vector<size_t> b_first = {1, 0};
  struct Case {
    const char* name;
    std::string model;
    std::optional<std::string> selected;
    bool images;
    std::string chosen;
    bool without_images;
    bool picked;
    std::vector<size_t> order = {};
  } cases[] = {
      {"automatic", "written", std::nullopt, false, "text-a", false, false},
      {"automatic with images", "written", std::nullopt, true, "seer-a", false, false},
      {"selected", "written", "text-b", false, "text-b", false, true},
      {"selected, no longer offered", "written", "gone", false, "text-a", false, false},
      {"the session's model", "seer-b", std::nullopt, false, "seer-b", false, true},
      {"a model no longer offered", "gone", std::nullopt, true, "seer-a", false, false},
      {"images to a reader of its own upstream", "written", "text-b", true, "seer-b", false, true},
      {"a reader keeps them", "written", "seer-a", true, "seer-a", false, true},
      {"the other workflow's name is a model", "interview", std::nullopt, false, "text-a", false, false},
      {"automatic, the first upstream last", "written", std::nullopt, false, "text-b", false, false, b_first},
      {"automatic with images, the first upstream last", "written", std::nullopt, true, "seer-b", false, false, b_first},
      {"selected whatever the order", "written", "text-a", false, "text-a", false, true, b_first},
      {"only the second upstream", "written", std::nullopt, false, "text-b", false, false, {1}},
  };
  for (const auto& c : cases) {
    auto choice = choose_model(offered, "written", c.model, c.selected, c.images, c.order);
    ASSERT_TRUE(choice) << c.name;
    EXPECT_EQ(choice->model.id, c.chosen) << c.name;
    EXPECT_EQ(choice->without_images, c.without_images) << c.name;
    EXPECT_EQ(choice->picked, c.picked) << c.name;
  }
  const Offered readers_none = {{"text-a", 0, false}, {"text-b", 1, false}};
  auto blind = choose_model(readers_none, "written", "written", "text-b", true);
  ASSERT_TRUE(blind);
  EXPECT_EQ(blind->model.id, "text-b");
  EXPECT_TRUE(blind->without_images);
  // The next upstream without a reader: its text model, without the images.
  auto next = choose_model(offered, "written", "written", std::nullopt, true, {2});
  EXPECT_FALSE(next);
  const Offered reader_first = {{"seer-a", 0, true}, {"text-b", 1, false}};
  next = choose_model(reader_first, "written", "written", std::nullopt, true, {1});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->model.id, "text-b");
  EXPECT_TRUE(next->without_images);
  EXPECT_FALSE(choose_model({}, "written", "written", std::nullopt, false));
}

// An upstream that failed goes last for a while, behind one that failed before it.
TEST(AccountCatalog, AFailedUpstreamGoesLastForAMinute) {
  using namespace std::chrono_literals;
  UpstreamOrder order;
  const auto t = UpstreamOrder::Clock::now();
  EXPECT_EQ(order.order(3, t), (std::vector<size_t>{0, 1, 2}));
  order.failed(1, t);
  order.failed(0, t + 10s);
  EXPECT_EQ(order.order(3, t + 20s), (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(order.order(3, t + 65s), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(order.order(3, t + 75s), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(order.order(2, t + 20s), (std::vector<size_t>{1, 0}));
}

// An upstream whose connect times out is passed over like one that refused
// the connection. The service's own connect limit is ten seconds; here the
// client's is short, against a listener whose one queued place is taken, so
// the next connect's SYN is dropped.
TEST(AccountCatalog, AConnectTimeoutIsWorthAnotherUpstream) {
  using namespace std::chrono_literals;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(queued, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), n), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&a), n), 0);

  net::http::ClientOptions options;
  options.connect_timeout = 300ms;
  auto client = net::http::Client::create(options);
  ASSERT_TRUE(client);
  net::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1/chat/completions";
  request.body = "{}";
  auto sent = (*client)->send(request);
  ::close(queued);
  ::close(listener);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, net::http::Error::Kind::Timeout) << net::http::debug_text(sent.error());
  EXPECT_TRUE(worth_another_upstream(llm::LlmError::net(sent.error())));
}

TEST(AccountCatalog, ListsOllamaAndCompatibleUpstreamsWithWhatTheyRead) {
  testing::LoopbackServer ollama;
  ollama.route("GET", "/api/tags",
               Reply::json(200, R"({"models":[{"name":"llama3:8b","digest":"d1"},{"name":"reader:7b","digest":"d2"},
                                   {"name":"nomic-embed-text","digest":"d3"},{"name":"old-seer","digest":"d4"}]})"));
  ollama.route("POST", "/api/show", [](const testing::RecordedRequest& r) {
    std::string model = json::parse(r.body)["model"];
    if (model == "llama3:8b") return Reply::json(200, R"({"capabilities":["completion","tools"]})");
    // A name that says nothing of images: the server's word counts.
    if (model == "reader:7b") return Reply::json(200, R"({"capabilities":["completion","vision"]})");
    if (model == "nomic-embed-text") return Reply::json(200, R"({"capabilities":["embedding"]})");
    return Reply::json(200, R"({"details":{"families":["llama","clip"]}})");
  });
  testing::LoopbackServer compatible;
  compatible.route("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"served-1"},{"id":"served-seer"}]})"));

  UpstreamSettings local{"ollama", ollama.base_url(), {}, {}, std::nullopt, false};
  UpstreamSettings endpoint{"compatible", compatible.base_url() + "/v1", {}, {"served-seer"}, std::nullopt, false};
  UpstreamSettings hosted{"anthropic", compatible.base_url(), {}, {}, std::string("k"), true};
  Catalog catalog({local, endpoint, hosted}, {});
  // Before any listing: only what needs no asking.
  EXPECT_EQ(catalog.models()->size(), 2u);
  catalog.refresh(base::never_cancelled());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : *catalog.models()) got.emplace_back(m.id, m.vision);
  const std::vector<std::pair<std::string, bool>> want = {{"llama3:8b", false},        {"reader:7b", true},
                                                          {"old-seer", true},          {"served-1", false},
                                                          {"served-seer", true},       {"claude-sonnet-4-5", true},
                                                          {"claude-opus-4-1", true}};
  EXPECT_EQ(got, want);

  // Capabilities are asked once per model version.
  size_t shown = ollama.requests().size();
  catalog.refresh(base::never_cancelled());
  EXPECT_EQ(ollama.requests().size(), shown + 1);  // the tags again, nothing shown
  EXPECT_TRUE((*catalog.models())[1].vision);
}

// Two upstreams that serve the same models: listed once, and each offers them.
TEST(AccountCatalog, AModelOfSeveralUpstreamsIsListedOnceAndOfferedByEach) {
  UpstreamSettings first{"compatible", "http://127.0.0.1:9/v1", {"same", "own"}, {"same"}, std::nullopt, false};
  UpstreamSettings second{"compatible", "http://127.0.0.1:9/v1", {"same"}, {"same"}, std::nullopt, false};
  Catalog catalog({first, second}, {});
  std::vector<std::pair<std::string, size_t>> listed, offered;
  for (const auto& m : *catalog.models()) listed.emplace_back(m.id, m.upstream);
  for (const auto& m : *catalog.offers()) offered.emplace_back(m.id, m.upstream);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, size_t>>{{"same", 0}, {"own", 0}}));
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, size_t>>{{"same", 0}, {"own", 0}, {"same", 1}}));
}

}  // namespace
}  // namespace nelvo::account
