#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "account/assist_turn.hpp"
#include "account/catalog.hpp"
#include "account/service.hpp"
#include "base/crypto.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {

constexpr const char* kLog = "nelvo_lib::account::assist";
constexpr size_t kAnswerBody = 32 * 1024 * 1024;

constexpr const char* kNoModel =
    "服务端还没有可用的回答模型：请按 README 中“Giving the service a model”一节启动本机 Ollama 或配置模型服务后重试";
constexpr const char* kBadKey = "模型服务不接受服务端的密钥，请联系服务端管理员检查配置";
constexpr const char* kMisconfigured = "服务端的模型配置不完整，请联系服务端管理员";
constexpr const char* kUnreachable = "无法连接模型服务，请稍后重试";
constexpr const char* kBusy = "模型服务繁忙，请稍后重试";
constexpr const char* kUpstreamFailed = "模型服务暂时无法回答，请稍后重试";
constexpr const char* kEmpty = "模型没有给出回答，请重试或换一个回答模型";
constexpr const char* kTimedOut = "模型回答超时，请重试";

// Below the program's own limits (190 s written, 120 s interview), so the
// answer ends with the service's error, not with the program giving up.
std::chrono::milliseconds upstream_limit(Workflow workflow) {
  return workflow == Workflow::Written ? std::chrono::seconds(180) : std::chrono::seconds(110);
}

struct Failure {
  int status;
  const char* text;
};

// Never the upstream's words: the program reads some of them as an image
// refusal, and 401/403 as a sign-out.
Failure failure_for(const llm::LlmError& e) {
  using K = llm::LlmError::Kind;
  switch (e.kind) {
    case K::Auth: return {502, kBadKey};
    case K::NoModel:
    case K::NoEndpoint: return {503, kMisconfigured};
    case K::Network: return {502, kUnreachable};
    case K::Http: return e.status == 429 ? Failure{429, kBusy} : Failure{502, kUpstreamFailed};
    default: return {502, kUpstreamFailed};
  }
}

// The program accepts "stop", "length" and "content_filter" (the last two as
// an unfinished answer); tool calls are never passed on, so a turn that ended
// in one ended with its text.
std::string_view program_finish(const std::optional<llm::FinishReason>& reason) {
  if (reason == llm::FinishReason::Length) return "length";
  if (reason == llm::FinishReason::ContentFilter) return "content_filter";
  return "stop";
}

// Settles (true: the program takes it as a whole answer) or releases an
// answer's held credits; runs once, before the program sees the answer end.
using EndHold = std::function<void(bool whole)>;

// The answer to the program: nothing goes out before the first text or the
// failure is known; then Chat Completions chunks, each flushed as it comes.
class ChunkStream {
 public:
  ChunkStream(Exchange& ex, EndHold end_hold) : ex_(ex), end_hold_(std::move(end_hold)) {}

  // Until the first text: the model that answers, and the text that leads
  // the answer, sent with its first piece.
  void answered_by(const std::string& model, std::string lead) {
    head_ = "data: {\"id\":\"chatcmpl-" + base::crypto::random_hex(12) +
            "\",\"object\":\"chat.completion.chunk\",\"created\":" + std::to_string(now_seconds()) + ",\"model\":";
    base::json_text::append_string(head_, model);
    head_ += ",\"choices\":";
    lead_ = std::move(lead);
  }
  bool started() const { return started_; }
  const std::string& sent() const { return sent_; }

  // False once the program has gone.
  bool text(std::string_view piece) {
    std::string joined;
    if (!started_) {
      started_ = true;
      if (!ex_.start_stream(200, "text/event-stream")) return false;
      if (!lead_.empty()) piece = joined = lead_ + std::string(piece);
    }
    sent_ += piece;
    std::string chunk = head_ + "[{\"index\":0,\"delta\":{\"content\":";
    base::json_text::append_string(chunk, piece);
    chunk += "},\"finish_reason\":null}]}\n\n";
    return ex_.write_chunk(chunk);
  }

  void finish(const llm::ChatReply& reply) {
    std::string tail;
    if (const auto& usage = reply.usage) {
      Json counts = Json::object();
      if (usage->input) counts["prompt_tokens"] = *usage->input;
      if (usage->output) counts["completion_tokens"] = *usage->output;
      tail += head_ + "[],\"usage\":" + llm::json_text(counts) + "}\n\n";
    }
    const std::string_view reason = program_finish(reply.finish);
    tail += head_ + "[{\"index\":0,\"delta\":{},\"finish_reason\":\"" + std::string(reason) + "\"}]}\n\n";
    end_hold_(reason == "stop");
    end(std::move(tail));
  }

  // Before any text a plain reply; after it an error chunk (never 401 or 403:
  // those sign the program out).
  void fail(Failure f) {
    end_hold_(false);
    if (!started_) return ex_.reply(text_reply(f.status, f.text));
    end("data: " + llm::json_text(Json{{"error", {{"message", f.text}, {"code", f.status}}}}) + "\n\n");
  }

 private:
  void end(std::string last) {
    ex_.write_chunk(last + "data: [DONE]\n\n");
    ex_.end_stream();
  }
  Exchange& ex_;
  EndHold end_hold_;
  std::string head_;
  std::string lead_;
  std::string sent_;
  bool started_ = false;
};

HttpResponse as_text(const HttpResponse& refusal) {
  auto body = Json::parse(refusal.body, nullptr, false);
  auto message = body.is_object() && body.contains("message") && body["message"].is_string()
                     ? body["message"].get<std::string>()
                     : refusal.body;
  return text_reply(refusal.status, message);
}

class AssistModule final : public Module {
 public:
  explicit AssistModule(ServiceContext& context) : context_(context) {
    upstreams_ = context.settings->upstreams;
    catalog_ = std::make_shared<Catalog>(upstreams_, Catalog::Options{});
    catalog_->start();
    context.offered = [this] { return catalog()->models(); };
    context.relist = [this](const base::CancellationToken& token) { replace_catalog(upstreams_of_now(), token); };
    context.upstreams_listed = [this] { return catalog()->last_listed(); };
  }
  ~AssistModule() override { stop(); }

  void settings_changed() override {
    auto now = upstreams_of_now();
    {
      std::lock_guard lock(replace_m_);
      if (now == upstreams_) return;
    }
    replace_catalog(std::move(now), base::never_cancelled());
  }

  void add_routes(Router& router) override {
    router.add({"GET", "/v1/models", 0, [this](Exchange& ex) { models(ex); }});
    router.add({"GET", "/v1/catalog", 0, [this](Exchange& ex) { catalog(ex); }});
    router.add({"POST", "/v1/assist/written", kAnswerBody, [this](Exchange& ex) { answer(ex, Workflow::Written); },
                HandlerKind::Answer, true});
    router.add({"POST", "/v1/assist/interview", kAnswerBody, [this](Exchange& ex) { answer(ex, Workflow::Interview); },
                HandlerKind::Answer, true});
  }
  void stop() override {
    stopping_.cancel();  // a listing in a replacement ends at once
    std::lock_guard lock(replace_m_);
    stopped_ = true;
    catalog()->stop();
  }

 private:
  std::vector<UpstreamSettings> upstreams_of_now() const { return context_.settings->upstreams; }

  std::shared_ptr<Catalog> catalog() const { return current().first; }
  std::pair<std::shared_ptr<Catalog>, std::shared_ptr<UpstreamOrder>> current() const {
    std::lock_guard lock(catalog_m_);
    return {catalog_, order_};
  }

  // A catalogue of `upstreams`, listed once before it takes over so that no
  // model goes missing meanwhile; answers running keep the one they began on.
  void replace_catalog(std::vector<UpstreamSettings> upstreams, const base::CancellationToken& token) {
    std::lock_guard lock(replace_m_);
    if (stopped_) return;
    base::CancellationToken listing = stopping_.child();
    auto follow = token.on_cancel([listing] { listing.cancel(); });
    auto fresh = std::make_shared<Catalog>(upstreams, Catalog::Options{});
    fresh->refresh(listing);
    if (stopping_.is_cancelled()) return;
    fresh->start();
    std::shared_ptr<Catalog> old;
    {
      std::lock_guard swap(catalog_m_);
      old = std::exchange(catalog_, fresh);
      order_ = std::make_shared<UpstreamOrder>();
    }
    upstreams_ = std::move(upstreams);
    old->stop();
  }

  void models(Exchange& ex) {
    if (auto account = require_account(*context_.tokens, ex.request()); !account) return ex.reply(account.error());
    const Prices prices = context_.settings->prices;
    Json data = Json::array();
    Json answers = Json::array();
    // Held here: a relisting may replace the list while it is read.
    const auto offered = catalog()->models();
    for (const auto& m : *offered) {
      data.push_back({{"id", m.id}, {"name", m.id}});
      answers.push_back({{"id", m.id},
                         {"name", m.id},
                         {"credits", prices.answer_credits},
                         {"min_credits", prices.answer_credits},
                         {"max_credits", prices.answer_credits}});
    }
    ex.reply(json_reply(200, {{"data", data},
                              {"answer_models", {{"written", answers}, {"interview", answers}}},
                              {"speech_enabled", context_.speech_enabled()},
                              {"speech", {{"block_seconds", prices.speech_block_seconds}, {"credits", prices.speech_credits}}}}));
  }

  void catalog(Exchange& ex) {
    if (auto account = require_account(*context_.tokens, ex.request()); !account) return ex.reply(account.error());
    ex.reply(json_reply(200, {{"speech_enabled", context_.speech_enabled()}}));
  }

  void answer(Exchange& ex, Workflow workflow) {
    auto account = require_account(*context_.tokens, ex.request());
    if (!account) return ex.reply(as_text(account.error()));
    if (!ex.read_body()) return;
    auto request = read_assist_request(ex.request().body);
    if (!request) return ex.reply(text_reply(400, request.error()));
    auto [catalog, order] = current();
    auto choice = choose_model(*catalog->offers(), workflow_name(workflow), request->model, request->selected_model,
                               request->has_images(), order->order(catalog->upstream_count()));
    if (!choice) return ex.reply(text_reply(503, kNoModel));

    if (auto spent = context_.daily_use->take_answer(*account); !spent) {
      return ex.reply(with_retry_after(text_reply(429, kAnswersSpent), spent.error()));
    }
    const int64_t price = context_.settings->prices.answer_credits;
    auto hold = context_.credits->hold(*account, "question", price);
    if (!hold) {
      if (hold.error().kind == CreditError::Kind::Insufficient) return ex.reply(text_reply(402, kNotEnoughCredits));
      LOG_ERROR(kLog, "account: holding an answer's credits failed: {}", hold.error().message);
      return ex.reply(text_reply(503, kUnavailable));
    }
    bool held = true;
    auto end_hold = [&](bool whole) {
      if (!std::exchange(held, false)) return;
      auto ended = whole ? context_.credits->settle(*hold, price) : context_.credits->release(*hold);
      if (!ended) LOG_ERROR(kLog, "account: ending an answer's hold failed: {}", ended.error());
    };
    run(ex, *catalog, *order, workflow, *request, *choice, end_hold);
    // A stopped answer, or one whose program went away.
    end_hold(false);
  }

  // On the catalogue the answer began with, whatever a reload does meanwhile.
  void run(Exchange& ex, Catalog& catalog, UpstreamOrder& order, Workflow workflow, const AssistRequest& request,
           Choice choice, const EndHold& end_hold) {
    base::CancellationToken upstream = ex.client_gone().child();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    base::Timer deadline([upstream, timed_out] {
      timed_out->store(true);
      upstream.cancel();
    });
    deadline.start(context_.answer_limit.value_or(upstream_limit(workflow)));

    ChunkStream out(ex, end_hold);
    std::vector<size_t> tried;
    for (;;) {
      out.answered_by(choice.model.id, choice.without_images && request.has_images() ? kTextOnlyNote : "");
      auto provider = upstream_provider(catalog.upstream(choice.model.upstream), choice.model.id);
      if (!provider) {
        LOG_ERROR(kLog, "account: no provider for {}: {}", choice.model.id, provider.error());
        out.fail({503, kMisconfigured});
        return;
      }
      auto reply = (*provider)->stream_chat(upstream_messages(workflow, request, choice.without_images), {},
                                            [&](std::string_view piece) {
                                              if (!out.text(piece)) upstream.cancel();
                                            },
                                            upstream);
      if (ex.client_gone().is_cancelled()) {
        LOG_INFO(kLog, "account: the {} answer was stopped", workflow_name(workflow));
        return;
      }
      if (timed_out->load()) {
        out.fail({504, kTimedOut});
        return;
      }
      if (reply && !base::text::is_blank(out.sent())) {
        out.finish(*reply);
        return;
      }
      if (!reply) {
        LOG_WARN(kLog, "account: {} answered {}", choice.model.id, llm::error_text(reply.error()));
        // A model that turns the images down answers this question from its text.
        if (!out.started() && llm::is_image_unsupported(reply.error()) && !choice.without_images &&
            request.has_images()) {
          choice.without_images = true;
          continue;
        }
        if (!out.started() && !choice.picked && worth_another_upstream(reply.error())) {
          order.failed(choice.model.upstream);
          tried.push_back(choice.model.upstream);
          if (auto next = next_upstream(catalog, order, workflow, request, tried)) {
            LOG_INFO(kLog, "account: {} failed; {} answers instead", choice.model.id, next->model.id);
            choice = *next;
            continue;
          }
        }
        out.fail(failure_for(reply.error()));
        return;
      }
      out.fail({502, kEmpty});
      return;
    }
  }

  // The automatic choice among the upstreams not yet tried.
  static std::optional<Choice> next_upstream(const Catalog& catalog, const UpstreamOrder& order, Workflow workflow,
                                             const AssistRequest& request, const std::vector<size_t>& tried) {
    std::vector<size_t> rest = order.order(catalog.upstream_count());
    std::erase_if(rest, [&](size_t u) { return std::find(tried.begin(), tried.end(), u) != tried.end(); });
    if (rest.empty()) return std::nullopt;
    return choose_model(*catalog.offers(), workflow_name(workflow), workflow_name(workflow), std::nullopt,
                        request.has_images(), rest);
  }

  ServiceContext& context_;
  mutable std::mutex catalog_m_;
  std::shared_ptr<Catalog> catalog_;
  // Failures put an upstream of this catalogue last for a while; a new catalogue starts afresh.
  std::shared_ptr<UpstreamOrder> order_ = std::make_shared<UpstreamOrder>();
  std::mutex replace_m_;  // one replacement at a time; taken before catalog_m_
  std::vector<UpstreamSettings> upstreams_;  // the current catalogue's
  bool stopped_ = false;
  base::CancellationToken stopping_;
};

}  // namespace

std::unique_ptr<Module> make_assist_module(ServiceContext& context) { return std::make_unique<AssistModule>(context); }

}  // namespace nelvo::account
