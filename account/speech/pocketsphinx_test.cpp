// PocketSphinx recognising for real: espeak-ng speaks known sentences with
// pauses between them, fed as the program feeds a connection.
#include "account/speech/pocketsphinx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "support/child.hpp"
#include "support/pulse_server.hpp"
#include "support/spoken_audio.hpp"

namespace nelvo::account::speech {
namespace {

using testing::Speech;

constexpr size_t kChunk = 3200;  // what the program sends at a time
constexpr double kRate = 16000;
// The word error rate this recogniser stays under on espeak-ng's sentences
// (measured: 0.62 on these eight, about 0.5 to 0.65 on other sets of
// them); an empty transcript (what silence and noise give) scores 1, the
// words of each sentence shuffled 0.79.
constexpr double kWerBound = 0.7;

struct Decoded {
  std::vector<Utterance> all;  // in the order they came, interim ones too
  std::vector<Utterance> definite() const {
    std::vector<Utterance> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [](const Utterance& u) { return u.definite; });
    return out;
  }
};

Decoded decode(Recognizer& recognizer, std::span<const int16_t> samples) {
  Decoded d;
  auto decoder = recognizer.open();
  if (!decoder) {
    ADD_FAILURE() << decoder.error();
    return d;
  }
  for (size_t at = 0; at < samples.size(); at += kChunk) {
    auto got = (*decoder)->feed(samples.subspan(at, std::min(kChunk, samples.size() - at)));
    if (!got) {
      ADD_FAILURE() << got.error();
      return d;
    }
    d.all.insert(d.all.end(), got->begin(), got->end());
  }
  auto last = (*decoder)->finish();
  if (!last) ADD_FAILURE() << last.error();
  else d.all.insert(d.all.end(), last->begin(), last->end());
  return d;
}

std::unique_ptr<Recognizer> recognizer(PocketSphinxOptions options = {}) {
  auto r = make_pocketsphinx(std::move(options));
  if (!r) ADD_FAILURE() << r.error();
  return r ? std::move(*r) : nullptr;
}

// One line per utterance, to compare what two decoders gave.
std::vector<std::string> lines(const std::vector<Utterance>& utterances) {
  std::vector<std::string> out;
  for (const auto& u : utterances)
    out.push_back(std::to_string(u.start_ms) + "-" + std::to_string(u.end_ms) + (u.definite ? " definite " : " interim ") +
                  u.text);
  return out;
}

double seconds(size_t sample) { return static_cast<double>(sample) / kRate; }

std::string texts(const std::vector<Utterance>& utterances) {
  std::string out;
  for (const auto& u : utterances) out += "[" + u.text + "] ";
  return out;
}

class AccountSphinx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_program({"espeak-ng", "sox"})) GTEST_SKIP() << *missing << " is not installed";
  }
  Speech speak(std::vector<std::string> texts, testing::SpeechLayout layout = {}) {
    auto speech = testing::speak_sentences(texts, dir_.path(), layout);
    if (!speech) ADD_FAILURE() << speech.error();
    return speech ? std::move(*speech) : Speech{};
  }
  static std::vector<std::string> sentences(size_t from, size_t count) {
    const auto& all = testing::everyday_sentences();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(from + count)};
  }
  testing::TempDir dir_;
};

TEST_F(AccountSphinx, EachSentenceComesBackAsItsOwnDefiniteUtteranceInTime) {
  const Speech speech = speak(sentences(0, 8));
  ASSERT_EQ(speech.sentences.size(), 8u);
  auto r = recognizer();
  ASSERT_TRUE(r);
  const Decoded d = decode(*r, speech.samples);
  const auto definite = d.definite();
  ASSERT_EQ(definite.size(), speech.sentences.size()) << texts(definite);
  testing::WordErrors errors;
  uint64_t previous_end = 0;
  for (size_t i = 0; i < definite.size(); ++i) {
    const auto& u = definite[i];
    const auto& s = speech.sentences[i];
    SCOPED_TRACE(s.text + " -> " + u.text);
    const double start = u.start_ms / 1000.0, end = u.end_ms / 1000.0;
    EXPECT_GE(start, seconds(s.first) - 0.4);
    EXPECT_LE(start, seconds(s.first) + 0.3);
    EXPECT_NEAR(end, seconds(s.last), 0.6);
    EXPECT_GT(u.end_ms, previous_end);
    previous_end = u.end_ms;
    errors += testing::word_errors(s.text, u.text);
  }
  // Interim text comes while someone speaks, inside the utterance it leads to.
  size_t next = 0;
  size_t interim = 0;
  for (const auto& u : d.all) {
    EXPECT_GE(u.end_ms, u.start_ms);
    if (u.definite) {
      ++next;
      continue;
    }
    ++interim;
    ASSERT_LT(next, definite.size());
    EXPECT_GE(u.start_ms, definite[next].start_ms) << u.text;
    EXPECT_LE(u.end_ms, definite[next].end_ms) << u.text;
  }
  EXPECT_GE(interim, definite.size());

  // The bound holds for the recogniser and for no transcript that ignores the audio.
  EXPECT_LT(errors.rate(), kWerBound) << errors.edits << " edits in " << errors.words << " words";
  RecordProperty("word_error_rate", std::to_string(errors.rate()));
  testing::WordErrors empty, shuffled;
  std::mt19937 random(7);
  for (const auto& s : speech.sentences) {
    empty += testing::word_errors(s.text, "");
    std::istringstream in(s.text);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    for (size_t i = words.size(); i > 1; --i) std::swap(words[i - 1], words[random() % i]);
    std::string text;
    for (const auto& w : words) text += w + " ";
    shuffled += testing::word_errors(s.text, text);
  }
  EXPECT_GT(empty.rate(), kWerBound);
  EXPECT_GT(shuffled.rate(), kWerBound);
  RecordProperty("shuffled_word_error_rate", std::to_string(shuffled.rate()));
}

TEST_F(AccountSphinx, SilenceAndNoiseGiveNoText) {
  std::mt19937 random(3);
  std::normal_distribution<double> gauss(0, 1);
  const auto noise = [&](double lead, double amplitude, double smoothing) {
    std::vector<int16_t> v(static_cast<size_t>(lead * kRate), 0);
    double y = 0;
    for (size_t i = 0; i < static_cast<size_t>(8 * kRate); ++i) {
      y = smoothing * y + amplitude * gauss(random);
      v.push_back(static_cast<int16_t>(std::clamp(y, -32767.0, 32767.0)));
    }
    v.insert(v.end(), static_cast<size_t>(kRate), 0);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  };
  const Case cases[] = {
      {"digital silence", std::vector<int16_t>(static_cast<size_t>(10 * kRate), 0)},
      {"white noise from the start", noise(0, 3000, 0)},
      // After digital silence the voice detector takes noise for speech
      // until its noise estimate has caught up.
      {"white noise after silence", noise(1, 1000, 0)},
      {"loud white noise after silence", noise(1, 8000, 0)},
      {"rumbling noise after silence", noise(1, 1000, 0.98)},
  };
  auto r = recognizer();
  ASSERT_TRUE(r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(*r, c.samples);
    for (const auto& u : d.all) ADD_FAILURE() << (u.definite ? "definite: " : "interim: ") << u.text;
    auto text = r->recognize(c.samples, base::never_cancelled());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
  }
}

TEST_F(AccountSphinx, TwoDecodersAtOnceGiveTheSameResults) {
  const Speech speech = speak(sentences(8, 4));
  auto r = recognizer();
  ASSERT_TRUE(r);
  Decoded a, b;
  std::thread other([&] { b = decode(*r, speech.samples); });
  a = decode(*r, speech.samples);
  other.join();
  EXPECT_EQ(a.definite().size(), speech.sentences.size());
  EXPECT_EQ(lines(a.all), lines(b.all));
}

// The first sentence of a connection, each of the twelve in turn: with the
// mean warmed on the first speech it comes out closer to what was said than
// with the model's initial mean (measured: 55% against 79% word errors).
TEST_F(AccountSphinx, AWarmedMeanRecognisesTheFirstSentenceBetter) {
  std::vector<Speech> firsts;
  for (size_t i = 0; i < testing::everyday_sentences().size(); ++i) firsts.push_back(speak(sentences(i, 1)));
  const auto first_sentence_errors = [&](bool warm) {
    PocketSphinxOptions options;
    options.warm_start_mean = warm;
    auto r = recognizer(options);
    testing::WordErrors errors;
    for (const auto& speech : firsts) {
      std::string text;
      for (const auto& u : decode(*r, speech.samples).definite()) text += u.text + " ";
      errors += testing::word_errors(speech.sentences.at(0).text, text);
    }
    return errors;
  };
  testing::WordErrors cold, warm;
  std::thread other([&] { cold = first_sentence_errors(false); });
  warm = first_sentence_errors(true);
  other.join();
  EXPECT_LT(warm.edits, cold.edits) << "warm " << warm.rate() << ", model's mean " << cold.rate();
  RecordProperty("first_sentence_word_error_rate_warm", std::to_string(warm.rate()));
  RecordProperty("first_sentence_word_error_rate_model_mean", std::to_string(cold.rate()));
  EXPECT_LT(warm.rate(), kWerBound);
}

TEST_F(AccountSphinx, RecognizeSplitsALongRecordingAtPausesAndKeepsItsOrder) {
  const Speech speech = speak(sentences(0, 8), {.lead_seconds = 0.5, .gap_seconds = 1.0, .tail_seconds = 0.5});
  // Cuts land in the pauses between sentences.
  const auto cuts = pause_cuts(speech.samples, 4);
  ASSERT_EQ(cuts.size(), 3u);
  for (size_t cut : cuts) {
    const auto after = std::find_if(speech.sentences.begin(), speech.sentences.end(),
                                    [&](const auto& s) { return s.first > cut; });
    ASSERT_NE(after, speech.sentences.begin());
    ASSERT_NE(after, speech.sentences.end());
    EXPECT_GT(cut, std::prev(after)->last) << seconds(cut);
  }
  auto r = recognizer({.part_seconds = 8, .max_parts = 4});
  ASSERT_TRUE(r);
  auto text = r->recognize(speech.samples, base::never_cancelled());
  ASSERT_TRUE(text) << text.error();
  std::string spoken;
  for (const auto& s : speech.sentences) spoken += s.text + " ";
  // Out of order, the words would miss the bound as the shuffled ones do.
  EXPECT_LT(testing::word_errors(spoken, *text).rate(), kWerBound) << *text;

  base::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = r->recognize(speech.samples, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "recognition cancelled");
}

TEST(AccountSphinxModel, AMissingModelIsAClearError) {
  testing::TempDir dir;
  PocketSphinxModel model;
  model.acoustic = dir.path() + "/en-us";
  auto r = make_pocketsphinx({.model = model});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(model.acoustic + "/mdef"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("pocketsphinx-en-us"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace nelvo::account::speech
