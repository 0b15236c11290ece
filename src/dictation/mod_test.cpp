#include "dictation/mod.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/log.hpp"
#include "dictation/worker.hpp"
#include "support/child.hpp"
#include "support/voice_fakes.hpp"

namespace nelvo::dictation {
namespace {

struct Sink {
  std::mutex m;
  std::vector<DictationEvent> events;
  event_sink make() {
    return [this](DictationEvent e) {
      std::lock_guard lock(m);
      events.push_back(std::move(e));
    };
  }
  std::vector<std::string> drafts() {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto d = std::get_if<Draft>(&e)) {
        EXPECT_FALSE(d->result.final);
        out.push_back(d->result.text);
      }
    return out;
  }
};

stt::TranscriptSegment seg(std::string text, bool final, uint8_t source = 0) {
  return {std::nullopt, std::move(text), std::nullopt, source, final};
}

TEST(DictationDrafts, SegmentsBuildTheText) {
  Sink sink;
  auto text = std::make_shared<DictationText>();
  auto cb = segment_callback(text, sink.make());
  cb(seg("hel", false));
  cb(seg("hello", false));
  cb(seg("Hello there.", true));
  cb(seg("how", false));
  cb(seg(" \t\n\u00A0\u3000", false));  // only white space: nothing
  cb(seg("other side", true, 1));       // system audio: nothing
  cb(seg("how", false));                // equal interims publish again
  EXPECT_EQ(sink.drafts(), (std::vector<std::string>{"hel", "hello", "Hello there.", "Hello there. how",
                                                     "Hello there. how"}));
  EXPECT_EQ(text->committed, "Hello there.");
  EXPECT_EQ(text->pending, "how");
  cb(seg("  two\n  lines ", true));  // inner breaks stay; the ends are trimmed
  EXPECT_EQ(text->committed, "Hello there. two\n  lines");
  EXPECT_FALSE(text->pending);
}

TEST(DictationErrors, OnlyTheCurrentRunWritesTheStatus) {
  DictationSlot slot;
  Sink sink;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  slot.status->value = {"listening", "deepgram", std::nullopt};
  auto cb = make_error_callback(slot.status, stop, slot.generation, slot.generation->load(), sink.make());
  cb("line one\r\nline two");
  EXPECT_TRUE(stop->load());
  auto s = status_snapshot(*slot.status);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.provider, "deepgram");
  EXPECT_EQ(s.error, (StatusError{"line one  line two", false}));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(std::get<Error>(sink.events[0]).error.message, "line one  line two");
  cb("");  // a second error overwrites and publishes again
  EXPECT_EQ(status_snapshot(*slot.status).error->message, "");
  EXPECT_EQ(sink.events.size(), 2u);

  // A run overtaken by a stop sets its own flag and nothing else.
  auto old_stop = std::make_shared<std::atomic<bool>>(false);
  auto old = make_error_callback(slot.status, old_stop, slot.generation, slot.generation->load(), sink.make());
  slot.generation->fetch_add(1);
  slot.status->value = {};
  old("late");
  EXPECT_TRUE(old_stop->load());
  EXPECT_EQ(status_snapshot(*slot.status), DictationStatus{});
  EXPECT_EQ(sink.events.size(), 2u);
}

TEST(DictationErrors, JsonForms) {
  DictationStatus s{"error", "volcengine", StatusError{"m", true}};
  EXPECT_EQ(to_json(s).dump(), R"({"state":"error","provider":"volcengine","error":{"message":"m","needs_setup":true}})");
  EXPECT_EQ(to_json(DictationStatus{}).dump(), R"({"state":"idle","provider":null,"error":null})");
  EXPECT_EQ(to_json(DictationResult{"t", true}).dump(), R"({"text":"t","final":true})");
}

// Scripted stand-ins for the worker's microphone and provider.
struct FakeMic : audio::AudioSource {
  std::shared_ptr<std::vector<std::string>> order;
  std::optional<std::string> failure;
  base::Result<void> start(audio::ChunkSender) override { return {}; }
  void stop() override { order->push_back("mic stop"); }
  bool is_running() const override { return true; }
  std::optional<std::string> take_error() override { return std::exchange(failure, std::nullopt); }
};
struct FakeProvider : stt::SttProvider {
  std::shared_ptr<std::vector<std::string>> order;
  bool accept = false;
  int pushed = 0;
  base::Result<void> start(stt::SegmentCallback, stt::ErrorCallback) override { return {}; }
  bool push_audio(audio::AudioChunk) override {
    ++pushed;
    return accept;
  }
  void stop() override { order->push_back("provider stop"); }
};

TEST(DictationWorker, FeedsTheProviderAndReportsADeadMicrophone) {
  auto order = std::make_shared<std::vector<std::string>>();
  base::log::Capture logs;
  {
    auto [tx, rx] = base::channel<audio::AudioChunk>();
    for (int i = 0; i < 200; ++i) tx.send({});
    tx = audio::ChunkSender();  // closes after the 200 queued chunks
    auto mic = std::make_unique<FakeMic>();
    mic->order = order;
    auto provider = std::make_unique<FakeProvider>();
    provider->order = order;
    worker::WorkerState state{std::move(mic), std::move(rx), std::make_shared<std::atomic<bool>>(false),
                              [](std::string) {}, std::move(provider), 0};
    worker::run(state);
    EXPECT_EQ(state.refused, 200u);
  }
  EXPECT_EQ(*order, (std::vector<std::string>{"provider stop", "mic stop"}));
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.message.rfind("dictation audio enqueue dropped ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(logs.contains("dictation audio enqueue dropped 200 chunks"));

  // The microphone fails: the worker's error callback hears it and the loop ends.
  auto [tx, rx] = base::channel<audio::AudioChunk>();
  auto mic = std::make_unique<FakeMic>();
  mic->order = order;
  mic->failure = "gone";
  auto provider = std::make_unique<FakeProvider>();
  provider->order = order;
  DictationSlot slot;
  Sink sink;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_worker(std::move(mic), std::move(rx), std::move(provider), stop,
                             make_error_callback(slot.status, stop, slot.generation, 0, sink.make()));
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(status_snapshot(*slot.status).error->message, "The microphone stopped working");
  EXPECT_TRUE(logs.contains("dictation microphone died mid-session: gone"));
}

// A session whose worker just waits for its stop flag.
DictationSession waiting_session(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> ended) {
  auto thread = base::Thread::spawn([stop, ended] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended->store(true);
  });
  return {std::move(stop), std::move(*thread), std::make_shared<DictationText>()};
}

TEST(DictationRun, CommitOnlyWhileTheStartIsCurrent) {
  struct Case {
    const char* name;
    bool bump;       // a stop ran after the start read the generation
    bool stop_flag;  // the error callback already set the run's flag
  } cases[] = {{"current", false, false}, {"overtaken", true, false}, {"errored", false, true}};
  for (const auto& c : cases) {
    DictationSlot slot;
    const uint64_t generation = slot.generation->load();
    auto flag = std::make_shared<std::atomic<bool>>(c.stop_flag);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    if (c.bump) slot.generation->fetch_add(1);
    auto r = commit_start(slot, generation, "deepgram", waiting_session(flag, ended));
    if (!c.bump && !c.stop_flag) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(status_snapshot(*slot.status), (DictationStatus{"listening", "deepgram", std::nullopt}));
      EXPECT_TRUE(slot.session.has_value());
      slot.session->text->committed = "a";
      slot.session->text->pending = "b";
      EXPECT_EQ(dictation::stop(slot), (DictationResult{"a b", true}));
      EXPECT_TRUE(ended->load());
      EXPECT_EQ(slot.generation->load(), generation + 1);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "dictation start was interrupted") << c.name;
    EXPECT_TRUE(ended->load()) << c.name;  // its own worker ended before the reply
    EXPECT_FALSE(slot.session.has_value()) << c.name;
    EXPECT_EQ(status_snapshot(*slot.status), DictationStatus{}) << c.name;
  }
}

// A session whose worker, once stopped, ends only when `release` is set.
DictationSession slow_session(std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> ended) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::Thread::spawn([stop, release, ended] {
    while (!stop->load() || !release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended->store(true);
  });
  return {std::move(stop), std::move(*thread), std::make_shared<DictationText>()};
}

// A detached stop leaves the status idle at once while the worker is still
// ending; the next stop, or the slot's end, waits for it.
TEST(DictationRun, DetachedStopReturnsBeforeTheWorkerEnds) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    DictationSlot slot;
    ASSERT_TRUE(commit_start(slot, slot.generation->load(), "deepgram", slow_session(release, ended)));
    auto flag = slot.session->stop;
    const uint64_t generation = slot.generation->load();
    stop_detached(slot);
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(ended->load());
    EXPECT_FALSE(slot.session.has_value());
    EXPECT_EQ(status_snapshot(*slot.status), DictationStatus{});
    EXPECT_EQ(slot.generation->load(), generation + 1);
    stop_detached(slot);  // nothing running: the ending worker is kept
    EXPECT_EQ(slot.ending.size(), 1u);
    release->store(true);
    EXPECT_EQ(dictation::stop(slot), (DictationResult{"", true}));
    EXPECT_TRUE(ended->load());
    EXPECT_TRUE(slot.ending.empty());
  }
  release->store(false);
  ended->store(false);
  std::thread releaser;
  {
    DictationSlot slot;
    ASSERT_TRUE(commit_start(slot, slot.generation->load(), "deepgram", slow_session(release, ended)));
    stop_detached(slot);
    releaser = std::thread([release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release->store(true);
    });
  }
  EXPECT_TRUE(ended->load());
  releaser.join();
}

// A detached stop (the main thread's) never waits while another stop holds
// the session lock to end a worker that is slow to go.
TEST(DictationRun, DetachedStopNeverWaitsForTheSessionLock) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  DictationSlot slot;
  ASSERT_TRUE(commit_start(slot, slot.generation->load(), "whisper", slow_session(release, ended)));
  slot.session->text->committed = "said";
  auto flag = slot.session->stop;
  DictationResult stopped;
  std::thread stopper([&] { stopped = dictation::stop(slot); });
  // The flag is set under the session lock, which stays held until the worker ends.
  ASSERT_TRUE(testing::wait_until([&] { return flag->load(); }));
  auto detached = std::async(std::launch::async, [&] { stop_detached(slot); });
  const bool returned = detached.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the detached stop waited for the running stop";
  EXPECT_FALSE(ended->load());
  EXPECT_EQ(status_snapshot(*slot.status), DictationStatus{});
  release->store(true);
  stopper.join();
  detached.wait();
  EXPECT_TRUE(ended->load());
  EXPECT_EQ(stopped, (DictationResult{"said", true}));
  slot.join_ending();
  EXPECT_FALSE(slot.session.has_value());
}

// What a detached stop leaves while the lock is held is taken once it is
// free, unless a later start or stop has moved the slot on meanwhile.
TEST(DictationRun, AHandedOverStopTakesOnlyItsOwnSession) {
  struct Case {
    const char* name;
    bool moved_on;
  } cases[] = {{"nothing happened since", false}, {"a later start took over", true}};
  for (const auto& c : cases) {
    auto release = std::make_shared<std::atomic<bool>>(true);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    DictationSlot slot;
    std::future<void> detached;
    {
      std::unique_lock held(slot.session_lock);
      detached = std::async(std::launch::async, [&] { stop_detached(slot); });
      ASSERT_EQ(detached.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
      EXPECT_EQ(status_snapshot(*slot.status), DictationStatus{}) << c.name;
      // Stored under the lock as a commit would, with the generation a later start's own stop gives.
      if (c.moved_on) slot.generation->fetch_add(1);
      slot.session = slow_session(release, ended);
    }
    slot.join_ending();
    EXPECT_EQ(slot.session.has_value(), c.moved_on) << c.name;
    EXPECT_EQ(ended->load(), !c.moved_on) << c.name;
    (void)dictation::stop(slot);
    EXPECT_TRUE(ended->load()) << c.name;
  }
}

// When no thread can be made for a detached stop that finds the session lock
// taken, its "idle" is still true: the worker is told to stop and ends alone.
TEST(DictationRun, ADetachedStopWithoutAThreadStillEndsTheRecording) {
  int code = testing::run_forked([] {
    // Root is exempt from the task limit below; nobody is not.
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 2;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    DictationSlot slot;
    if (!commit_start(slot, slot.generation->load(), "deepgram",
                      waiting_session(std::make_shared<std::atomic<bool>>(false), ended)))
      return 3;
    std::promise<void> held;
    std::promise<void> release;
    std::thread other_stop([&] {
      std::lock_guard lock(slot.session_lock);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    struct rlimit no_more_tasks{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &no_more_tasks) != 0) return 4;
    if (base::Thread::spawn([] {})) return 5;
    stop_detached(slot);
    int result = status_snapshot(*slot.status) == DictationStatus{} ? 0 : 6;
    if (result == 0 && !testing::wait_until([&] { return ended->load(); })) result = 7;
    release.set_value();
    other_stop.join();
    // The session stayed in the slot; the next stop collects its ended worker.
    if (!slot.session) return 8;
    (void)dictation::stop(slot);
    return result;
  });
  EXPECT_EQ(code, 0);
}

TEST(DictationRun, FailStartWritesOnlyWhileCurrent) {
  DictationSlot slot;
  Sink sink;
  const uint64_t generation = slot.generation->load();
  EXPECT_EQ(fail_start(slot, generation, "volcengine", "a\nb", true, sink.make()), "a b");
  EXPECT_EQ(status_snapshot(*slot.status), (DictationStatus{"error", "volcengine", StatusError{"a b", true}}));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(std::get<Error>(sink.events[0]).error, (StatusError{"a b", true}));
  EXPECT_EQ(stop(slot), (DictationResult{"", true}));  // clears the error
  EXPECT_EQ(fail_start(slot, generation, "volcengine", std::string(300, 'x'), false, sink.make()), std::string(240, 'x'));
  EXPECT_EQ(status_snapshot(*slot.status), DictationStatus{});
  EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace nelvo::dictation
