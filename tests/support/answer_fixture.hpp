#pragma once
// Listening with answers: the scripted listening application of ListenFixture
// with an OpenAI-compatible chat route on 127.0.0.1 and helpers to read the
// "listen:answer" events and hold chat replies until a test lets them go.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "listen/answer.hpp"
#include "listen/mod.hpp"
#include "support/http_server.hpp"
#include "support/listen_fixture.hpp"

namespace nelvo::testing {

// A Chat Completions stream of these pieces, one chunk each, then [DONE].
inline Reply chat_pieces(const std::vector<std::string>& pieces) {
  Reply r;
  for (const auto& p : pieces) {
    r.chunks.push_back("data: " + nlohmann::json({{"choices", {{{"delta", {{"content", p}}}}}}}).dump() + "\n\n");
  }
  r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

// Replies wait at their first chunk while held.
struct ReplyLatch {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  void hold() {
    std::lock_guard lock(m);
    held = true;
  }
  void open() {
    std::lock_guard lock(m);
    held = false;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return !held; });
  }
};

struct AnswerFixture : ListenFixture {
  LoopbackServer llm;
  ReplyLatch latch;

  // Answer and recognition threads still running; the fixture waits for them.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

  AnswerFixture() {
    listen::answer::set_thread_starter([live = live](std::move_only_function<void()> body) -> base::Result<void> {
      live->fetch_add(1);
      auto t = base::Thread::spawn([live, body = std::move(body)]() mutable {
        body();
        live->fetch_sub(1);
      });
      if (!t) {
        live->fetch_sub(1);
        return std::unexpected(t.error());
      }
      t->detach();
      return {};
    });
    app.configure([&](config::Config& c) {
      c.providers.order = {"compatible"};
      c.providers.models["compatible"] = "m1";
      c.compat.base_url = llm.base_url() + "/v1";
      c.compat.api_mode = "chat";
    });
    answer_with(chat_pieces({"Hello", " there"}));
  }
  ~AnswerFixture() {
    (void)app.invoke("listen_reset");
    latch.open();
    llm.release();
    wait_until([&] { return live->load() == 0; }, 30s);
    listen::answer::set_thread_starter({});
  }

  // Every reply: `reply`, held at its first chunk while the latch is held.
  void answer_with(Reply reply) {
    llm.route("POST", "/v1/chat/completions", [this, reply](const RecordedRequest&) {
      Reply r = reply;
      auto first = r.on_first_chunk;
      r.on_first_chunk = [this, first] {
        latch.wait();
        if (first) first();
      };
      return r;
    });
  }

  std::vector<nlohmann::json> chat_requests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : llm.requests())
      if (r.path == "/v1/chat/completions") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // The text of a request message, whether sent as a string or as parts.
  static std::string text_of_message(const nlohmann::json& message) {
    const auto& c = message["content"];
    if (c.is_string()) return c.get<std::string>();
    for (const auto& part : c)
      if (part.value("type", "") == "text") return part.value("text", "");
    return {};
  }

  std::vector<shell::Json> answers() {
    std::vector<shell::Json> out;
    for (const auto& e : named("listen:answer")) out.push_back(e.payload);
    return out;
  }
  // "state" of every answer event.
  std::vector<std::string> answer_states() {
    std::vector<std::string> out;
    for (const auto& a : answers()) out.push_back(a["state"].get<std::string>());
    return out;
  }
  // Waits until the newest "listen:answer" sent is in `state`. The record
  // changes under its lock and is published after it, so a piece's copy can
  // still be on its way when the record already shows it.
  bool published(const std::string& state) {
    return wait_until([&] {
      auto sent = answers();
      return !sent.empty() && sent.back()["state"] == state;
    });
  }
  listen::ListenAnswer record() { return listen::answer_snapshot(*s->listen->answer); }
  bool running() {
    std::lock_guard lock(s->listen->answer->m);
    return s->listen->answer->record.running;
  }
  // Waits until the record is in `state` and no thread owns it any more.
  bool settled(const std::string& state, std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] { return record().state == state && !running(); }, timeout);
  }
  std::shared_ptr<listen::ListenRuntime> runtime() {
    std::lock_guard lock(s->listen->runtime_lock);
    return s->listen->runtime;
  }

  base::Result<shell::Json> send(const std::string& text, shell::Json attachments = nullptr) {
    shell::Json args{{"text", text}};
    if (!attachments.is_null()) args["attachments"] = std::move(attachments);
    return app.invoke("listen_answer_send", std::move(args));
  }
};

}  // namespace nelvo::testing
