// The meeting road on the real program under Xvfb, signed in to the account
// service it carries: the account is made and signed in to, the program
// restarts by exec into it, listening starts with the sign-in's own speech
// settings, espeak-ng speaks known sentences into the speakers of a private
// PulseAudio daemon, the service's offline recogniser hears them, and the
// stored turns come back in order, each inside the span in which its own
// sentence sounds in the program's recording.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "base/text.hpp"
#include "lib/app.hpp"
#include "program.hpp"
#include "support/child.hpp"
#include "support/pulse_server.hpp"
#include "support/spoken_audio.hpp"

namespace nelvo {
namespace {
namespace fs = std::filesystem;
using shell::Json;
using testing::page_script;
using namespace std::chrono_literals;

constexpr const char* kChildEnv = "NELVO_E2E_SERVICE_MEETING";
constexpr const char* kWavEnv = "NELVO_E2E_SERVICE_MEETING_WAV";
constexpr const char* kCountEnv = "NELVO_E2E_SERVICE_MEETING_COUNT";

const std::vector<std::string>& sentences() {
  static const std::vector<std::string> picked = {testing::everyday_sentences()[0], testing::everyday_sentences()[1],
                                                  testing::everyday_sentences()[2]};
  return picked;
}

// How many of the words of `said` (each counted once per use) `heard` has.
struct WordMatch {
  size_t found = 0, said = 0;
  double share() const { return said == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(said); }
};

WordMatch shared_words(const std::string& said, const std::string& heard) {
  auto words = [](const std::string& text) {
    std::multiset<std::string> out;
    std::string word;
    for (char c : text + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      } else if (!word.empty()) {
        out.insert(std::exchange(word, {}));
      }
    }
    return out;
  };
  auto want = words(said), got = words(heard);
  size_t found = 0;
  for (const auto& w : want) {
    if (auto at = got.find(w); at != got.end()) {
      got.erase(at);
      ++found;
    }
  }
  return {found, want.size()};
}

// Where sound is in a 16 kHz mono WAV file the program recorded, in ms from
// its first sample (the time base of the turns' audio_start_ms): runs of
// 20 ms frames above a quiet level, joined across pauses shorter than
// `pause_ms` (a speaker's pause between words).
struct Span {
  int64_t first_ms = 0, last_ms = 0;
};

std::vector<Span> sounding_spans(const fs::path& wav, int64_t pause_ms) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kHeader = 44, kFrame = 320;  // 20 ms
  std::vector<Span> spans;
  for (size_t at = kHeader, frame = 0; at + kFrame * 2 <= bytes.size(); at += kFrame * 2, ++frame) {
    double energy = 0;
    for (size_t i = 0; i < kFrame; ++i) {
      int16_t v;
      std::memcpy(&v, bytes.data() + at + i * 2, 2);
      energy += static_cast<double>(v) * v;
    }
    if (std::sqrt(energy / kFrame) < 300) continue;
    const int64_t ms = static_cast<int64_t>(frame) * 20;
    if (!spans.empty() && ms - spans.back().last_ms <= pause_ms) {
      spans.back().last_ms = ms + 20;
    } else {
      spans.push_back({ms, ms + 20});
    }
  }
  return spans;
}

std::vector<fs::path> recordings(const fs::path& data_dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("recording_") && name.ends_with(".wav")) out.push_back(entry.path());
  }
  return out;
}

// Polls the bar's page for `expression` for up to `limit`, each script well
// inside the shell's own limit.
bool bar_wait(shell::gtk::GtkShell& shell, const std::string& expression, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (page_script(shell, "bar",
                    "for (let i = 0; i < 200; i++) { if (" + expression +
                        ") return true; await new Promise((r) => setTimeout(r, 50)); } return false") == true) {
      return true;
    }
  }
  return false;
}

void sign_up(shell::gtk::GtkShell& shell) {
  ASSERT_TRUE(testing::page_wait(shell, "prefs", "document.body.textContent.includes('欢迎回来')"));
  std::cout << "phase: signing up" << std::endl;
  // The sign-in restarts the program by exec once its main loop has ended.
  auto r = shell.run_script("prefs",
                            "const api = window.__ORLENDO__;"
                            " await api.invoke('platform_public', {base: '', action: 'register',"
                            "   payload: {email: 'meeting@example.com', password: 'a long enough password'}});"
                            " await api.invoke('platform_login', {base: '', email: 'meeting@example.com',"
                            "   password: 'a long enough password'});"
                            " return 'signed in'",
                            60s);
  std::cout << "phase: signed up " << (r ? r->dump() : r.error()) << std::endl;
}

void listen_to_the_meeting(shell::gtk::GtkShell& shell) {
  {
    // Only the transcript: no suggested answers (the service has no model here).
    state::AppState& s = lib::managed_state().get();
    std::lock_guard lock(s.config->mutex);
    s.config->record.recording.listen_auto_answer = false;
  }
  Json started = page_script(shell, "bar",
                             "const api = window.__ORLENDO__; window.heard = [];"
                             " await api.listen('listen:turn', (p) => { if (p.final) window.heard.push(p); });"
                             " return await api.invoke('listen_start', {});");
  ASSERT_EQ(started["state"], "listening") << started.dump();
  auto paplay = testing::find_program("paplay");
  ASSERT_TRUE(paplay);
  testing::Child play({*paplay, "--device=speakers", std::getenv(kWavEnv)});
  ASSERT_EQ(play.wait(120s), 0) << play.stderr_text();
  // A turn ends once nothing has been heard for a while: the last one ends
  // with the stop.
  const std::string count = std::to_string(std::stoi(std::getenv(kCountEnv)) - 1);
  bool heard = bar_wait(shell, "window.heard.filter((t) => t.speaker === 'them').length >= " + count, 60s);
  Json seen = page_script(shell, "bar",
                          "const api = window.__ORLENDO__; await api.invoke('listen_stop', {});"
                          " const id = window.heard.length ? window.heard[0].session_id : null;"
                          " return {heard: window.heard,"
                          "   transcripts: id ? await api.invoke('transcripts_for', {id}) : []};");
  std::cout << "phase: heard " << seen.dump() << std::endl;
  EXPECT_TRUE(heard);
}

// The program as the road's child runs it, once per start.
TEST(ServiceMeetingE2E, ChildRun) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of ServiceMeetingE2E.SpeechIsTranscribedAndStored";
  int start = testing::count_start();
  std::cout << "phase: start " << start << std::endl;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    if (start == 1) return sign_up(shell);
    ASSERT_TRUE(bar_wait(shell, "document.visibilityState === 'visible'", 30s)) << "the resume opens the workspace";
    listen_to_the_meeting(shell);
  });
  EXPECT_EQ(code, 0);
}

TEST(ServiceMeetingE2E, SpeechIsTranscribedAndStored) {
  if (auto missing = testing::missing_program({"espeak-ng", "sox", "paplay"})) GTEST_SKIP() << *missing << " is not installed";
  testing::PulseServer pulse;
  if (!pulse.error().empty()) GTEST_SKIP() << pulse.error();
  auto speech = testing::speak_sentences(sentences(), pulse.dir(), {.lead_seconds = 1.0, .gap_seconds = 4.0, .tail_seconds = 2.0});
  ASSERT_TRUE(speech) << speech.error();
  const fs::path wav = pulse.dir() / "meeting.wav";
  ASSERT_TRUE(testing::write_wav(wav, speech->samples));

  testing::TempDir root;
  auto env = testing::isolated_env(root.path());
  env[kChildEnv] = "1";
  env[kWavEnv] = wav.string();
  env[kCountEnv] = std::to_string(sentences().size());
  testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ServiceMeetingE2E.ChildRun"}, env);
  auto code = child.wait(240s);
  const std::string out = child.stdout_text(), err = child.stderr_text();
  ASSERT_TRUE(code) << out << err;
  EXPECT_EQ(*code, 0) << out << err;
  EXPECT_NE(out.find("phase: start 2"), std::string::npos) << out;
  auto at = out.find("phase: heard ");
  ASSERT_NE(at, std::string::npos) << out << err;
  Json seen = Json::parse(out.substr(at + 13, out.find('\n', at) - at - 13), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;

  // Each sentence sounds in the program's own recording of the meeting (its
  // audio is what the recogniser was given, on the same clock as the turns).
  auto files = recordings(env.at("ORLENDO_DATA_DIR"));
  ASSERT_EQ(files.size(), 1u);
  const auto spans = sounding_spans(files[0], 1500);
  ASSERT_EQ(spans.size(), sentences().size()) << "the recording's sounding spans";

  // Stored in order, one turn per sentence, each starting while its own
  // sentence sounds (a second's margin either side), and with text; together
  // sharing words with what was said. Measured here: 0.2 to 0.7 of each
  // sentence's words, the first sentence of a connection worst, and as little
  // as 0.1 for one sentence on a loaded machine, where the real-time audio road
  // loses more; pooled over the sentences at least 0.21.
  const Json& rows = seen["transcripts"];
  ASSERT_EQ(rows.size(), sentences().size()) << seen.dump();
  WordMatch all;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["speaker"], "them");
    ASSERT_TRUE(rows[i]["audio_start_ms"].is_number_integer()) << rows[i].dump();
    const int64_t start = rows[i]["audio_start_ms"].get<int64_t>();
    EXPECT_GE(start, spans[i].first_ms - 1000) << "sentence " << i << " sounds " << spans[i].first_ms << "-" << spans[i].last_ms;
    EXPECT_LE(start, spans[i].last_ms + 1000) << "sentence " << i << " sounds " << spans[i].first_ms << "-" << spans[i].last_ms;
    if (i > 0) {
      EXPECT_GT(start, rows[i - 1]["audio_start_ms"].get<int64_t>()) << "in the order spoken";
    }
    const std::string heard = rows[i]["content"].get<std::string>();
    EXPECT_FALSE(base::text::trim(heard).empty()) << "sentence " << i;
    const WordMatch match = shared_words(sentences()[i], heard);
    all.found += match.found;
    all.said += match.said;
    std::cout << "sentence " << i << " sounds " << spans[i].first_ms << "-" << spans[i].last_ms << " ms, stored at "
              << start << " ms; share of words " << match.share() << ": " << rows[i]["content"] << std::endl;
  }
  EXPECT_GE(all.share(), 0.15) << seen.dump();
}

}  // namespace
}  // namespace nelvo
