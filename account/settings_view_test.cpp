// The 模型与语音 section against the real service: keys tested before they
// are kept, the one reload with a running answer on its old upstream, pulls
// from a stub Ollama speaking its NDJSON, each upstream's state, broken
// files, and the recogniser chosen while a meeting listens.
#include "account/settings_view.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "account/choices.hpp"
#include "account/service.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "llm/assistant.hpp"
#include "platform/request.hpp"
#include "stt/deepgram.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_seed.hpp"
#include "support/account_speech.hpp"
#include "support/http_server.hpp"
#include "support/llm_turn.hpp"
#include "support/wait.hpp"
#include "support/ws_server.hpp"

namespace nelvo::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = SettingsView::Json;
using nlohmann::json;
using testing::Reply;

std::string chunk(const std::string& text) {
  return "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
Reply answer_of(const std::string& text) {
  Reply r;
  r.chunks = {chunk(text), "data: [DONE]\n\n"};
  return r;
}

// An address on which nothing listens (the port was just given back).
std::string closed_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A Chat Completions endpoint with a model list that wants one key.
struct Compatible {
  std::string key;
  std::vector<std::string> models;
  // Last, so it stops before what its routes read goes (the service may still ask).
  testing::LoopbackServer server;
  Compatible(std::string wanted, std::vector<std::string> ids) : key(std::move(wanted)), models(std::move(ids)) {
    server.route("GET", "/v1/models", [this](const testing::RecordedRequest& r) {
      if (!key.empty() && r.header("authorization") != "Bearer " + key) {
        // As OpenAI does, the refusal quotes the key it was sent.
        std::string sent = r.header("authorization").value_or("").substr(7);
        return Reply::json(401, json{{"error", {{"message", "Incorrect API key provided: " + sent}, {"type", "invalid_request_error"}}}}.dump());
      }
      json data = json::array();
      for (const auto& m : models) data.push_back({{"id", m}, {"object", "model"}});
      return Reply::json(200, json{{"object", "list"}, {"data", data}}.dump());
    });
  }
  std::string base() const { return server.base_url() + "/v1"; }
};

// A local Ollama: its models with sizes, what each can do, and pulls as scripted.
struct Ollama {
  std::mutex m;
  std::vector<std::pair<std::string, uint64_t>> installed{{"llava:7b", 4'700'000'000}, {"qwen2.5:3b", 1'900'000'000}};
  Reply pull_reply;
  std::optional<std::string> add_on_pull;
  // Last, so it stops before what its routes read goes (the service may still ask).
  testing::LoopbackServer server;
  Ollama() {
    server.route("GET", "/api/tags", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(m);
      json models = json::array();
      for (const auto& [name, size] : installed) models.push_back({{"name", name}, {"model", name}, {"size", size}, {"digest", "d-" + name}});
      return Reply::json(200, json{{"models", models}}.dump());
    });
    server.route("POST", "/api/show", [](const testing::RecordedRequest& r) {
      bool eye = r.body.find("llava") != std::string::npos;
      return Reply::json(200, json{{"capabilities", eye ? json{"completion", "vision"} : json{"completion"}}}.dump());
    });
    server.route("POST", "/api/pull", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(m);
      if (add_on_pull) installed.push_back({*add_on_pull, 2'000});
      return pull_reply;
    });
  }
};

Reply ndjson(std::vector<std::string> lines, int status = 200) {
  Reply r;
  r.status = status;
  r.content_type = "application/x-ndjson";
  for (auto& l : lines) r.chunks.push_back(l + "\n");
  return r;
}

class AccountSettingsView : public ::testing::Test {
 protected:
  void TearDown() override {
    view.reset();
    svc.reset();
  }
  // The personal service with these files, and its section.
  void start(const std::string& service_toml, const std::string& choices = "", const std::string& keys = "") {
    svc = std::make_unique<testing::AccountService>(
        testing::AccountService::Options{.service_toml = service_toml, .keys_toml = keys, .choices_toml = choices});
    view = std::make_unique<SettingsView>(svc->service());
    user = testing::seed_account(svc->service());
  }
  const fs::path& data() const { return svc->data_dir(); }
  base::Result<OJson> change(OJson c) { return view->change(c, base::never_cancelled()); }
  OJson overview() { return view->overview(base::never_cancelled()); }
  platform::Session session() const { return {svc->origin(), user.token, "", {}, ""}; }
  std::vector<std::string> offered() {
    auto reply = platform::request_json({"GET", "/models", session(), std::nullopt, std::nullopt, {}});
    EXPECT_TRUE(reply) << reply.error();
    std::vector<std::string> ids;
    if (reply)
      for (const auto& m : (*reply)["data"]) ids.push_back(m["id"]);
    return ids;
  }
  std::string file(const char* name) { return base::read_file(data() / name).value_or(""); }

  std::unique_ptr<testing::AccountService> svc;
  std::unique_ptr<SettingsView> view;
  testing::SeededAccount user;
};

const OJson* upstream_of(const OJson& view, const std::string& id) {
  for (const auto& u : view["upstreams"])
    if (u["id"] == id) return &u;
  return nullptr;
}

// Nothing automatic reaches out to this machine's own port 11434.
std::string no_ollama() { return "[ollama]\nbase_url = \"" + closed_address() + "\"\n"; }

TEST_F(AccountSettingsView, KeysAreTestedBeforeTheyAreKeptAndLeaveOnlyMasked) {
  base::log::Capture logs;
  Compatible provider("sk-good-key-1234", {"gpt-test"});
  const std::string operators = "# operator\n[prices]\nanswer_credits = 0\n";
  start(operators, no_ollama());

  OJson add = {{"action", "add_provider"}, {"kind", "openai"}, {"base_url", provider.server.base_url()}, {"key", "sk-good-key-1234"}};
  auto kept = change(add);
  ASSERT_TRUE(kept) << kept.error();
  const OJson* openai = upstream_of(*kept, "openai");
  ASSERT_TRUE(openai) << kept->dump();
  EXPECT_EQ((*openai)["key"], "••••1234");
  EXPECT_EQ((*openai)["state"], "answering");
  EXPECT_EQ((*openai)["removable"], true);
  struct stat st {};
  ASSERT_EQ(::stat((data() / "keys.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(file("keys.toml").find("chosen-openai = \"sk-good-key-1234\""), std::string::npos);

  // A key that fails its test is not kept; the old one stays, and the provider's words say why.
  add["key"] = "sk-wrong-key-9999";
  auto refused = change(add);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "测试未通过：Incorrect API key provided: ••••9999");
  EXPECT_NE(file("keys.toml").find("sk-good-key-1234"), std::string::npos);
  EXPECT_EQ(file("keys.toml").find("sk-wrong"), std::string::npos);

  // Removed: gone from the files and from the answering upstreams.
  auto removed = change({{"action", "remove_provider"}, {"id", "openai"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(upstream_of(*removed, "openai"));
  EXPECT_EQ(file("keys.toml").find("sk-good"), std::string::npos);
  // The operator's file is never written.
  EXPECT_EQ(file("service.toml"), operators);

  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("sk-good-key"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("sk-wrong-key"), std::string::npos) << r.message;
  }
  EXPECT_EQ(kept->dump().find("sk-good-key"), std::string::npos);
}

TEST_F(AccountSettingsView, AReloadChangesTheModelsWhileARunningAnswerFinishesOnItsUpstream) {
  Compatible first("", {"first-model"});
  Compatible second("", {"second-model"});
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, answer = false;
  first.server.route("POST", "/v1/chat/completions", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(m);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    return answer_of("from the first upstream");
  });
  start("", no_ollama());
  auto added = change({{"action", "add_provider"}, {"kind", "compatible"}, {"base_url", first.base()}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(offered(), std::vector<std::string>{"first-model"});

  auto running = std::async(std::launch::async, [&] {
    llm::assistant::HostedChatProvider client(session(), "", "", "written");
    return testing::run_turn(client, {llm::ChatMessage::text(llm::ChatRole::User, "2+2?")});
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return asked; }));
  }
  // The first upstream goes, the second comes; the answer under way keeps its upstream.
  ASSERT_TRUE(change({{"action", "remove_provider"}, {"id", "compatible-1"}}));
  ASSERT_TRUE(change({{"action", "add_provider"}, {"kind", "compatible"}, {"base_url", second.base()}}));
  EXPECT_EQ(offered(), std::vector<std::string>{"second-model"});
  {
    std::lock_guard lock(m);
    answer = true;
  }
  cv.notify_all();
  auto turn = running.get();
  ASSERT_TRUE(turn.result) << llm::error_text(turn.result.error());
  EXPECT_EQ(turn.result->text, "from the first upstream");
}

TEST_F(AccountSettingsView, EachUpstreamShowsItsState) {
  Ollama ollama;
  Compatible refusing("sk-other", {"m"});
  start("", "[ollama]\nbase_url = \"" + ollama.server.base_url() + "\"\n[[upstream]]\nid = \"compatible-1\"\nkind = \"compatible\"\nbase_url = \"" +
                refusing.base() + "\"\n",
        "chosen-compatible-1 = \"sk-this-one\"\n");
  ASSERT_TRUE(testing::wait_until([&] { return offered().size() == 2; }, 20s));
  auto shown = overview();
  const OJson* local = upstream_of(shown, "auto-ollama");
  ASSERT_TRUE(local) << shown.dump();
  EXPECT_EQ((*local)["state"], "answering");
  EXPECT_EQ((*local)["models"], (OJson{"llava:7b", "qwen2.5:3b"}));
  EXPECT_EQ(shown["ollama"]["found"], true);
  EXPECT_EQ(shown["ollama"]["editable"], true);
  EXPECT_EQ(shown["ollama"]["models"][0], (OJson{{"name", "llava:7b"}, {"size", 4'700'000'000u}, {"vision", true}}));
  EXPECT_EQ(shown["ollama"]["models"][1]["vision"], false);
  EXPECT_EQ(shown["picks"]["written"], (OJson{{"model", "llava:7b"}, {"reads_images", true}}));
  EXPECT_EQ(shown["picks"]["interview"]["model"], "llava:7b");
  const OJson* remote = upstream_of(shown, "compatible-1");
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["state"], "failing");
  EXPECT_EQ((*remote)["message"], "Incorrect API key provided: ••••-one");

  // Ollama gone: said so, with nothing offered from it.
  ASSERT_TRUE(change({{"action", "ollama_url"}, {"base_url", closed_address()}}));
  shown = overview();
  EXPECT_EQ(shown["ollama"]["found"], false);
  EXPECT_NE(shown["ollama"]["message"].get<std::string>(), "");
  EXPECT_EQ(upstream_of(shown, "auto-ollama")->at("state"), "not_found");
  EXPECT_EQ(shown["picks"]["written"], nullptr);
  EXPECT_TRUE(offered().empty());
}

TEST_F(AccountSettingsView, APullRelaysOllamasProgressAndOffersTheModelAtOnce) {
  Ollama ollama;
  ollama.installed.clear();
  ollama.add_on_pull = "qwen2.5vl:3b";
  ollama.pull_reply = ndjson({
      R"({"status":"pulling manifest"})",
      R"({"status":"pulling aaa","digest":"sha256:aaa","total":1000})",
      R"({"status":"pulling aaa","digest":"sha256:aaa","total":1000,"completed":600})",
      // A second layer's total arrives late: the bar must not move back.
      R"({"status":"pulling bbb","digest":"sha256:bbb","total":3000,"completed":0})",
      R"({"status":"pulling aaa","digest":"sha256:aaa","total":1000,"completed":400})",
      R"({"status":"pulling bbb","digest":"sha256:bbb","total":3000,"completed":3000})",
      R"({"status":"pulling aaa","digest":"sha256:aaa","total":1000,"completed":1000})",
      R"({"status":"verifying sha256 digest"})",
      R"({"status":"writing manifest"})",
      R"({"status":"success"})",
  });
  start("", "[ollama]\nbase_url = \"" + ollama.server.base_url() + "\"\n");
  EXPECT_TRUE(offered().empty());
  std::vector<std::tuple<std::string, uint64_t, uint64_t, int>> seen;
  auto pulled = view->pull(
      "qwen2.5vl:3b", [&](const PullProgress& p) { seen.emplace_back(p.status(), p.completed(), p.total(), p.permille()); },
      base::never_cancelled());
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(std::get<3>(seen[i]), std::get<3>(seen[i - 1])) << i;
  EXPECT_EQ(seen[2], (std::tuple<std::string, uint64_t, uint64_t, int>{"pulling aaa", 600, 1000, 600}));
  EXPECT_EQ(std::get<3>(seen[3]), 600) << "a new layer's total does not take the bar back";
  EXPECT_EQ(std::get<1>(seen[4]), 600u) << "a layer's bytes never go back";
  EXPECT_EQ(seen.back(), (std::tuple<std::string, uint64_t, uint64_t, int>{"success", 4000, 4000, 1000}));
  json body;
  for (const auto& r : ollama.server.requests())
    if (r.path == "/api/pull") body = json::parse(r.body);
  EXPECT_EQ(body, (json{{"model", "qwen2.5vl:3b"}, {"name", "qwen2.5vl:3b"}, {"stream", true}}));
  // Offered before the pull reports done: no wait for the catalogue's timer.
  EXPECT_EQ(offered(), std::vector<std::string>{"qwen2.5vl:3b"});
}

TEST_F(AccountSettingsView, PullFailuresAreShownAsSuch) {
  Ollama ollama;
  start("", "[ollama]\nbase_url = \"" + ollama.server.base_url() + "\"\n");
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"an unknown model", Reply::json(500, R"({"error":"pull model manifest: file does not exist"})"),
       "拉取失败：pull model manifest: file does not exist"},
      {"a full disk",
       ndjson({R"({"status":"pulling manifest"})",
               R"({"error":"write /usr/share/ollama/.ollama/models/blobs/sha256-1-partial: no space left on device"})"}),
       "拉取失败：write /usr/share/ollama/.ollama/models/blobs/sha256-1-partial: no space left on device"},
      {"Ollama gone in the middle", [] {
         Reply r = ndjson({R"({"status":"pulling manifest"})"});
         r.cut = true;
         return r;
       }(), "无法连接 Ollama："},
  };
  for (auto& c : cases) {
    ollama.pull_reply = c.reply;
    auto pulled = view->pull("some-model", [](const PullProgress&) {}, base::never_cancelled());
    ASSERT_FALSE(pulled) << c.name;
    EXPECT_TRUE(pulled.error().starts_with(c.error)) << c.name << ": " << pulled.error();
  }
  // Ollama not running at all, and a name Ollama could not take.
  ASSERT_TRUE(change({{"action", "ollama_url"}, {"base_url", closed_address()}}));
  auto gone = view->pull("some-model", [](const PullProgress&) {}, base::never_cancelled());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("无法连接 Ollama：")) << gone.error();
  EXPECT_EQ(view->pull("bad name; rm", [](const PullProgress&) {}, base::never_cancelled()).error(), "模型名称无效：bad name; rm");
}

TEST_F(AccountSettingsView, ACancelClosesThePull) {
  Ollama ollama;
  ollama.pull_reply = ndjson({R"({"status":"pulling aaa","digest":"sha256:aaa","total":100000000,"completed":1})"});
  ollama.pull_reply.endless = true;
  start("", "[ollama]\nbase_url = \"" + ollama.server.base_url() + "\"\n");
  base::CancellationToken cancel;
  auto pulled = view->pull("big-model", [&](const PullProgress&) { cancel.cancel(); }, cancel);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "已取消");
}

TEST_F(AccountSettingsView, ABrokenFileNeverKeepsThePersonalServiceFromStarting) {
  Compatible stub("", {"kept-model"});
  const std::string broken = "[[upstream]]\nkind = \"compatible\"\nbase_url = 7\n";
  const std::string good = "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + stub.base() + "\"\nmodels = [\"kept-model\"]\n";
  // A team host does not start on it.
  {
    testing::TempDir team;
    ASSERT_TRUE(base::write_atomic(team / "service.toml", broken));
    auto opened = Service::open({.data_dir = team.path(), .personal = false});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "service.toml line 3: base_url must be a text");
  }
  // The personal one starts without it and says why.
  start(broken, no_ollama());
  auto shown = overview();
  EXPECT_EQ(shown["problems"], (OJson::array({{{"file", "service.toml"}, {"reason", "service.toml line 3: base_url must be a text"}}})));
  // A change of the section takes effect meanwhile: the file never loaded.
  Compatible section("", {"section-model"});
  ASSERT_TRUE(change({{"action", "add_provider"}, {"kind", "compatible"}, {"base_url", section.base()}}));
  EXPECT_EQ(offered(), std::vector<std::string>{"section-model"});

  // Mended: in effect at the reload, and nothing to show.
  ASSERT_TRUE(base::write_atomic(data() / "service.toml", good));
  ASSERT_TRUE(svc->service().reload());
  EXPECT_TRUE(overview()["problems"].empty());
  EXPECT_EQ(offered(), (std::vector<std::string>{"kept-model", "section-model"}));

  // Broken again after it loaded: every old setting stays, and the section shows why.
  ASSERT_TRUE(base::write_atomic(data() / "service.toml", broken));
  auto reloaded = svc->service().reload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(), "service.toml line 3: base_url must be a text");
  EXPECT_EQ(offered(), (std::vector<std::string>{"kept-model", "section-model"}));
  EXPECT_EQ(overview()["problems"][0]["file"], "service.toml");
  ASSERT_TRUE(change({{"action", "remove_provider"}, {"id", "compatible-1"}}));
  EXPECT_EQ(offered(), (std::vector<std::string>{"kept-model", "section-model"})) << "saved, in effect once the file loads";
  EXPECT_EQ(file("service.toml"), broken);
}

TEST_F(AccountSettingsView, RefusedChangesChangeNothing) {
  start("", no_ollama());
  const std::string before = file(kChoicesFile);
  struct Case {
    OJson change;
    const char* error;
  } cases[] = {
      {{{"action", "dance"}}, "未知的设置：dance"},
      {{{"action", "add_provider"}, {"kind", "mystery"}, {"key", "k"}}, "服务商无效：mystery"},
      {{{"action", "add_provider"}, {"kind", "compatible"}}, "兼容接口需要填写地址"},
      {{{"action", "add_provider"}, {"kind", "compatible"}, {"base_url", "ftp://x"}}, "地址无效"},
      {{{"action", "add_provider"}, {"kind", "compatible"}, {"base_url", "http://u:p@127.0.0.1/v1"}}, "地址无效"},
      {{{"action", "add_provider"}, {"kind", "openai"}}, "请填写密钥"},
      {{{"action", "add_provider"}, {"kind", "openai"}, {"key", "a\nb"}}, "密钥不能包含换行或控制字符"},
      {{{"action", "add_provider"}, {"kind", "compatible"}, {"base_url", closed_address() + "/v1"}}, "测试未通过："},
      {{{"action", "remove_provider"}, {"id", "nothing-here"}}, "没有这个服务：nothing-here"},
      {{{"action", "ollama_url"}, {"base_url", "not a url"}}, "地址无效"},
      {{{"action", "mark_vision"}, {"model", "m"}, {"vision", "yes"}}, "vision 必须是 true 或 false"},
      {{{"action", "voice"}, {"recognizer", "loud"}}, "识别方式无效：loud"},
      {{{"action", "voice"}, {"recognizer", "deepgram"}}, "请填写密钥"},
      {{{"action", "voice"}, {"recognizer", "whisper"}, {"whisper_model", "ggml-base.bin"}}, "测试未通过：whisper-cli 未找到"},
      {{{"action", "add_whisper_model"}, {"path", "/etc/passwd"}}, "不是 Whisper 模型文件"},
      {{{"action", "add_whisper_model"}, {"path", "relative/ggml-base.bin"}}, "不是 Whisper 模型文件"},
  };
  testing::ScopedEnv path("PATH", "/nonexistent");
  for (const auto& c : cases) {
    auto r = change(c.change);
    ASSERT_FALSE(r) << c.change.dump();
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.change.dump() << " -> " << r.error();
  }
  EXPECT_EQ(file(kChoicesFile), before);
  EXPECT_FALSE(fs::exists(data() / "keys.toml"));
}

// The operator's Deepgram endpoint, wanting one key.
void deepgram_stub(testing::WsSession& s) {
  if (s.request().header("authorization") != "Token dg-right") return s.refuse(401, R"({"err_msg":"Invalid credentials."})");
  if (!s.accept()) return;
  size_t samples = 0;
  bool said = false;
  while (auto f = s.read()) {
    if (f->kind == testing::WsFrame::Kind::Text) {
      if (f->data == stt::deepgram::kCloseStream) return;
      continue;
    }
    samples += f->data.size() / 2;
    if (!said && samples >= 16'000) {
      said = true;
      s.send_text(json{{"type", "Results"},
                       {"channel", {{"alternatives", {{{"transcript", "still listening"}}}}}},
                       {"start", 0.0},
                       {"duration", 1.0},
                       {"is_final", true}}
                      .dump());
    }
  }
}

TEST_F(AccountSettingsView, TheRecogniserIsTestedAndAMeetingKeepsItsOwnUntilItEnds) {
  testing::WsServer deepgram{deepgram_stub};
  start("[speech]\ndeepgram_url = \"" + deepgram.base_url() + "/v1/listen\"\n", no_ollama());
  auto refused = change({{"action", "voice"}, {"recognizer", "deepgram"}, {"key", "dg-wrong"}, {"language", "zh"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("测试未通过：")) << refused.error();
  EXPECT_EQ(file("keys.toml").find("dg-wrong"), std::string::npos);

  auto chosen = change({{"action", "voice"}, {"recognizer", "deepgram"}, {"key", "dg-right"}, {"language", "zh"}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["voice"]["recognizer"], "deepgram");
  EXPECT_EQ((*chosen)["voice"]["key"], "••••");
  EXPECT_EQ((*chosen)["voice"]["set_by"], "section");
  EXPECT_NE(deepgram.connections().back().target.find("language=zh"), std::string::npos);

  // A meeting listening now...
  testing::SignedUp speaker = testing::sign_up(*svc);
  auto provider = testing::hosted_provider(*svc, speaker.token, 1);
  testing::SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  testing::push_audio(*provider, std::vector<int16_t>(8'000, 300));
  // (its relay to Deepgram open: the tests' two, then the meeting's)
  ASSERT_TRUE(testing::wait_until([&] { return deepgram.connections().size() == 3; }));
  // ...keeps Deepgram after the section turns recognition off.
  ASSERT_TRUE(change({{"action", "voice"}, {"recognizer", "none"}}));
  testing::push_audio(*provider, std::vector<int16_t>(12'000, 300));
  ASSERT_TRUE(got.wait([&] { return !testing::finals(got).empty() || !got.errors.empty(); }));
  provider->stop();
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(testing::finals(got).at(0).text, "still listening");
  // A new one is refused.
  auto next = testing::hosted_provider(*svc, speaker.token, 1);
  testing::SttCollector refused_got;
  auto started = next->start(refused_got.on_segment(), refused_got.on_error());
  EXPECT_TRUE(!started || refused_got.wait([&] { return !refused_got.errors.empty(); }));
  next->stop();
}

TEST_F(AccountSettingsView, WhisperFromTheServicesOwnFolder) {
  start("", no_ollama());
  auto shown = overview();
  EXPECT_EQ(shown["voice"]["whisper"]["folder"], (data() / "whisper").string());
  // The user's own store, elsewhere: its model comes over as a link, not a second copy.
  testing::TempDir store;
  ASSERT_TRUE(base::write_atomic(store / "ggml-base.bin", std::string(4096, 'w')));
  auto added = change({{"action", "add_whisper_model"}, {"path", (store / "ggml-base.bin").string()}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["voice"]["whisper"]["models"], OJson::array({"ggml-base.bin"}));
  struct stat a {}, b {};
  ASSERT_EQ(::stat((store / "ggml-base.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((data() / "whisper" / "models" / "ggml-base.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // With whisper-cli in the folder's bin/, it is offered and used.
  fs::create_directories(data() / "whisper" / "bin");
  fs::copy_file(fs::path(NELVO_SOURCE_DIR) / "tests/support/bin/whisper-cli", data() / "whisper" / "bin" / "whisper-cli");
  // The system's tools for the stub, and no other whisper-cli.
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  ASSERT_FALSE(fs::exists("/usr/bin/whisper-cli") || fs::exists("/bin/whisper-cli"));
  auto chosen = change({{"action", "voice"}, {"recognizer", "whisper"}, {"whisper_model", "ggml-base.bin"}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["voice"]["recognizer"], "whisper");
  EXPECT_EQ((*chosen)["voice"]["failure"], nullptr);
  EXPECT_EQ((*chosen)["voice"]["whisper"]["cli"], (data() / "whisper" / "bin" / "whisper-cli").string());
  EXPECT_TRUE(svc->service().context().speech_enabled());

  // A recording is heard in pieces of 3 s, the last one filled out with silence, through the folder's tmp/.
  testing::TempDir stub;
  ASSERT_TRUE(base::write_atomic(stub / "script", "text:你好\ntext:世界\n"));
  testing::ScopedEnv script("WHISPER_STUB_DIR", stub.path());
  testing::SignedUp speaker = testing::sign_up(*svc);
  platform::Session as_speaker{svc->origin(), speaker.token, "", {}, ""};
  auto heard = stt::volcengine_flash::recognize(as_speaker, "", std::vector<int16_t>(16'000 * 4, 2'000),
                                                std::make_shared<std::atomic<bool>>(false), {"rec-1", 30s},
                                                "https://direct.invalid/flash");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(*heard, "你好 世界");
  EXPECT_EQ(*base::read_file(stub / "count"), "2\n");
  EXPECT_NE(base::read_file(stub / "argv")->find((data() / "whisper" / "tmp").string()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(data() / "whisper" / "tmp"));
}

}  // namespace
}  // namespace nelvo::account
