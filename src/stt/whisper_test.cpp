#include "stt/whisper.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "stt/speaker.hpp"
#include "support/stt_collector.hpp"

namespace nelvo::stt::whisper {
namespace {

namespace fs = std::filesystem;
using testing::SttCollector;
using namespace std::chrono_literals;

struct Fixture {
  fs::path root;
  fs::path stub_dir;
  fs::path models;
  fs::path tmp;
  SttCollector got;
  std::unique_ptr<WhisperCliProvider> provider;

  explicit Fixture(const std::string& script, uint8_t source = 0, const std::function<void(Setup&)>& adjust = {}) {
    char t[] = "/tmp/nelvo-whisper-XXXXXX";
    root = mkdtemp(t);
    stub_dir = root / "stub";
    models = root / "models";
    tmp = root / "account" / "tmp";
    fs::create_directories(stub_dir);
    fs::create_directories(models);
    std::ofstream(models / "ggml-tiny.bin") << "model";
    std::ofstream(stub_dir / "script") << script;
    ::setenv("WHISPER_STUB_DIR", stub_dir.c_str(), 1);
    Setup setup{[](const std::string& m) -> base::Result<std::string> {
                  if (m == "tiny") return std::string("ggml-tiny.bin");
                  return base::err("invalid whisper model name: " + m);
                },
                models, tmp, std::nullopt, 20ms};
    if (adjust) adjust(setup);
    provider = std::make_unique<WhisperCliProvider>("tiny", fs::path(NELVO_SOURCE_DIR) / "tests/support/bin/whisper-cli",
                                                    source, false, setup);
  }
  ~Fixture() {
    provider.reset();
    fs::remove_all(root);
  }
  int runs() {
    auto c = base::read_file(stub_dir / "count");
    return c ? std::stoi(*c) : 0;
  }
  void push_piece(int16_t value, size_t samples = kPieceSamples) {
    ASSERT_TRUE(provider->push_audio({std::vector<int16_t>(samples, value), 16000, 1}));
  }
  bool tmp_empty() { return !fs::exists(tmp) || fs::is_empty(tmp); }
};

TEST(SttWhisper, QuietPieceIsSkippedButCounted) {
  Fixture f("text:  hello there \n");
  ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
  EXPECT_EQ(f.provider->start(f.got.on_segment(), f.got.on_error()).error(), "whisper provider is already running");
  f.push_piece(10);    // loudness below 0.01: no run
  f.push_piece(1000);  // the second piece starts at 3 s
  ASSERT_TRUE(f.got.wait([&] { return !f.got.segments.empty(); }));
  f.provider->stop();
  EXPECT_EQ(f.runs(), 1);
  EXPECT_EQ(f.got.segments[0].text, "hello there");
  EXPECT_EQ(f.got.segments[0].start_ms, 3000u);
  EXPECT_TRUE(f.got.segments[0].is_final);
  EXPECT_FALSE(f.got.segments[0].speaker);
  auto argv = *base::read_file(f.stub_dir / "argv");
  std::string prefix = "-m " + (f.models / "ggml-tiny.bin").string() + " -f " + (f.tmp / "listen-me-").string() +
                       std::to_string(::getpid()) + "-";
  EXPECT_EQ(argv.rfind(prefix, 0), 0u) << argv;
  EXPECT_NE(argv.find(".wav -l auto --no-timestamps --output-txt\n"), std::string::npos) << argv;
  auto piece = *base::read_file(f.stub_dir / "piece-1.wav");
  EXPECT_EQ(piece.size(), 44u + 96'000u);
  EXPECT_EQ(piece, piece_wav(std::vector<int16_t>(kPieceSamples, 1000)));
  EXPECT_TRUE(f.tmp_empty());  // the WAV and whisper-cli's .txt beside it are gone
}

TEST(SttWhisper, FailuresCountAndBlankOutputResets) {
  {
    Fixture f("fail\nfail\nblank\nfail\nfail\ntext:ok\n");
    ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
    for (int i = 0; i < 6; ++i) f.push_piece(1000);
    ASSERT_TRUE(f.got.wait([&] { return !f.got.segments.empty(); }));
    f.provider->stop();
    EXPECT_TRUE(f.got.errors.empty());
    EXPECT_EQ(f.got.texts(), (std::vector<std::string>{"ok"}));
    EXPECT_TRUE(f.tmp_empty());
  }
  {
    Fixture f("fail\n");
    ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
    for (int i = 0; i < 4; ++i) f.push_piece(1000);
    ASSERT_TRUE(f.got.wait([&] { return !f.got.errors.empty(); }));
    EXPECT_EQ(f.got.errors, (std::vector<std::string>{"Whisper provider failed repeatedly and is no longer usable"}));
    EXPECT_EQ(f.runs(), 3);
    // The worker has ended and dropped its queue.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      refused = !f.provider->push_audio({{1}, 16000, 1});
      if (!refused) base::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    f.provider->stop();
    EXPECT_TRUE(f.tmp_empty());
  }
}

TEST(SttWhisper, OutputLimit) {
  {
    Fixture f("big:1048576\n");
    ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
    f.push_piece(1000);
    ASSERT_TRUE(f.got.wait([&] { return !f.got.segments.empty(); }));
    EXPECT_EQ(f.got.segments[0].text.size(), 1'048'576u);
  }
  {
    Fixture f("big:1048577\n");
    ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
    for (int i = 0; i < 3; ++i) f.push_piece(1000);
    ASSERT_TRUE(f.got.wait([&] { return !f.got.errors.empty(); }));
    EXPECT_TRUE(f.got.segments.empty());
  }
}

TEST(SttWhisper, StopEndsARunningProgram) {
  Fixture f("hang\n");
  ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
  f.push_piece(1000);
  for (int i = 0; i < 1000 && !fs::exists(f.stub_dir / "hang.pid"); ++i) base::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(f.stub_dir / "hang.pid"));
  f.provider->stop();
  EXPECT_TRUE(f.got.errors.empty());
  EXPECT_TRUE(f.got.segments.empty());
  EXPECT_TRUE(f.tmp_empty());
  // A short tail is discarded at stop, without a run.
  Fixture g("text:never\n");
  ASSERT_TRUE(g.provider->start(g.got.on_segment(), g.got.on_error()));
  g.push_piece(1000, 46'400);
  g.provider->stop();
  EXPECT_EQ(g.runs(), 0);
}

// Without its output reader a run is ended at once, not left to transcribe
// the piece into a pipe nobody reads.
TEST(SttWhisper, AReaderThatCannotStartEndsTheRunAtOnce) {
  Fixture f("hang\n", 0, [](whisper::Setup& setup) {
    setup.start_reader = [](std::move_only_function<void()>) -> base::Result<base::Thread> {
      return base::err("Resource temporarily unavailable");
    };
  });
  ASSERT_TRUE(f.provider->start(f.got.on_segment(), f.got.on_error()));
  for (int i = 0; i < 3; ++i) f.push_piece(1000);
  // Every run would hang until killed: only ending each at once lets three failures give up.
  ASSERT_TRUE(f.got.wait([&] { return !f.got.errors.empty(); }));
  EXPECT_EQ(f.got.errors, (std::vector<std::string>{"Whisper provider failed repeatedly and is no longer usable"}));
  EXPECT_TRUE(f.got.segments.empty());
  f.provider->stop();
  EXPECT_TRUE(f.tmp_empty());
}

TEST(SttWhisper, StartRefusals) {
  Fixture f("text:x\n");
  whisper::Setup setup{[](const std::string& m) -> base::Result<std::string> { return base::err("invalid whisper model name: " + m); },
              f.models, f.tmp, std::nullopt, 20ms};
  WhisperCliProvider bad_model("GGML-BASE.BIN", fs::path("/bin/true"), 0, false, setup);
  EXPECT_EQ(bad_model.start({}, {}).error(), "invalid whisper model name: GGML-BASE.BIN");
  setup.resolve_model_file = [](const std::string&) -> base::Result<std::string> { return std::string("ggml-base.bin"); };
  WhisperCliProvider missing("base", fs::path("/bin/true"), 0, false, setup);
  EXPECT_EQ(missing.start({}, {}).error(), "whisper model was not found: " + (f.models / "ggml-base.bin").string());
  // Labelling is asked for and the embedding model is there: it still stays off, with a warning.
  base::log::Capture logs;
  EXPECT_FALSE(speaker::start_labelling(true, f.models / "ggml-tiny.bin"));
  EXPECT_TRUE(logs.contains("speaker embedding model failed to load; diarization disabled"));
  EXPECT_FALSE(speaker::start_labelling(true, f.models / "missing.bin"));
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(is_blank_output("[BLANK_AUDIO]"));
  EXPECT_TRUE(is_blank_output("(Silence)"));
  EXPECT_FALSE(is_blank_output("silence"));
}

}  // namespace
}  // namespace nelvo::stt::whisper
