#include "account/speech/pocketsphinx.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace nelvo::account::speech {
namespace {

constexpr const char* kLog = "nelvo_lib::account::speech::pocketsphinx";
constexpr size_t kFrame = 160;  // samples in one 10 ms frame at 16 kHz
// Samples handed to the decoder at a time. Its voice detector needs 10
// speech frames to enter speech, so a piece of 5 frames never hides the end
// of a pause followed by new speech: each pause ends its utterance.
constexpr size_t kPiece = 5 * kFrame;
// What recognize() feeds at a time, as the program sends it.
constexpr size_t kFeedChunk = 3200;
// Frames the warm-up averages before the decoder starts on the first speech
// (2 s, the voice detector's margins of silence included, as the live mean
// counts them too). Measured on espeak-ng sentences: fewer frames (0.5 s)
// come out worse than the model's mean, 2 s as well as the whole first
// utterance, which would hold its text back to its end. Audio that ends
// before kMinWarmFrames keeps the model's mean.
constexpr int kWarmFrames = 200;
constexpr int kMinWarmFrames = 100;
// Frames per phone past which words are not speech (0.3 s a phone; speech
// runs at about 0.1 s).
constexpr int kMaxFramesPerPhone = 30;

// sphinxbase logs through one process-wide callback: its warnings and errors
// go to our log, its running commentary nowhere.
void forward_log(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_WARN) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (level == ERR_WARN) {
    LOG_WARN(kLog, "pocketsphinx: {}", line);
  } else {
    LOG_ERROR(kLog, "pocketsphinx: {}", line);
  }
}

using Settings = std::array<std::pair<std::string, std::string>, 4>;

Settings decoder_settings(const PocketSphinxModel& model) {
  return {{
      {"-hmm", model.acoustic},
      {"-lm", model.language_model},
      {"-dict", model.dictionary},
      // sphinxbase's dither draws from one generator for the whole process:
      // two decoders with it give different text for the same audio.
      {"-dither", "no"},
  }};
}

base::Result<void> check_model(const PocketSphinxModel& model) {
  std::vector<std::string> files = {model.language_model, model.dictionary};
  for (const char* name : {"mdef", "means", "variances", "transition_matrices", "noisedict"})
    files.push_back(model.acoustic + "/" + name);
  for (const auto& file : files) {
    if (::access(file.c_str(), R_OK) != 0)
      return base::err("PocketSphinx's US English model is missing (" + file +
                       " cannot be read): install Debian's pocketsphinx-en-us");
  }
  return {};
}

// A decoder holds some 90 MB in many small blocks that the allocator would
// keep after it is freed (about 40 MB of them): the end of a connection gives
// its memory back.
struct DecoderFree {
  void operator()(ps_decoder_t* ps) const {
    ps_free(ps);
    base::trim_heap();
  }
};
struct FrontEndFree {
  void operator()(fe_t* fe) const { fe_free(fe); }
};

class SphinxDecoder final : public Decoder {
 public:
  // `mean`: a live cepstral mean to start from, in place of the warm-up.
  static base::Result<std::unique_ptr<SphinxDecoder>> open(const PocketSphinxOptions& options, bool interim,
                                                           const std::vector<float>& mean = {}) {
    static std::once_flag log_once;
    std::call_once(log_once, [] {
      err_set_logfp(nullptr);
      err_set_callback(forward_log, nullptr);
    });
    if (auto checked = check_model(options.model); !checked) return std::unexpected(checked.error());
    const auto s = decoder_settings(options.model);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, s[0].first.c_str(), s[0].second.c_str(), s[1].first.c_str(),
                                   s[1].second.c_str(), s[2].first.c_str(), s[2].second.c_str(), s[3].first.c_str(),
                                   s[3].second.c_str(), nullptr);
    if (!config) return base::err("PocketSphinx refused its settings");
    std::unique_ptr<ps_decoder_t, DecoderFree> ps(ps_init(config));
    cmd_ln_free_r(config);  // the decoder holds its own reference
    if (!ps) return base::err("PocketSphinx could not load its model from " + options.model.acoustic);
    if (ps_start_stream(ps.get()) < 0 || ps_start_utt(ps.get()) < 0)
      return base::err("PocketSphinx could not start decoding");
    auto decoder = std::unique_ptr<SphinxDecoder>(new SphinxDecoder(std::move(ps), interim));
    cmn_t* cmn = ps_get_feat(decoder->ps_.get())->cmn_struct;
    if (cmn && !mean.empty() && mean.size() == static_cast<size_t>(cmn->veclen)) {
      decoder->set_mean(mean);
    } else if (options.warm_start_mean && cmn) {
      decoder->warm_fe_.reset(fe_init_auto_r(ps_get_config(decoder->ps_.get())));
      if (!decoder->warm_fe_) return base::err("PocketSphinx could not start its front end");
      decoder->warm_sum_.assign(static_cast<size_t>(fe_get_output_size(decoder->warm_fe_.get())), 0.0);
    }
    return decoder;
  }

  base::Result<std::vector<Utterance>> feed(std::span<const int16_t> samples) override {
    if (finished_) return base::err("audio after the end of the recording");
    std::vector<Utterance> out;
    if (auto fed = warm_fe_ ? warm(samples, out) : decode(samples, out); !fed) return std::unexpected(fed.error());
    if (interim_ && in_speech_) {
      if (auto u = hypothesis(false); u && u->text != shown_) {
        shown_ = u->text;
        out.push_back(std::move(*u));
      }
    }
    return out;
  }

  std::vector<float> measured_mean() const override {
    if (warm_fe_) {
      if (warm_frames_ < kMinWarmFrames) return {};
      std::vector<float> mean(warm_sum_.size());
      for (size_t c = 0; c < mean.size(); ++c) mean[c] = static_cast<float>(warm_sum_[c] / warm_frames_);
      return mean;
    }
    const cmn_t* cmn = ps_get_feat(ps_.get())->cmn_struct;
    if (!cmn) return {};
    return std::vector<float>(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  }

  base::Result<std::vector<Utterance>> finish() override {
    if (finished_) return std::vector<Utterance>{};
    finished_ = true;
    std::vector<Utterance> out;
    if (warm_fe_) {
      if (auto started = start_mean(out); !started) return std::unexpected(started.error());
    }
    if (in_speech_) {
      if (auto ended = end_utterance(out); !ended) return std::unexpected(ended.error());
    }
    return out;
  }

 private:
  SphinxDecoder(std::unique_ptr<ps_decoder_t, DecoderFree> ps, bool interim)
      : ps_(std::move(ps)), interim_(interim), frame_ms_(1000 / cmd_ln_int32_r(ps_get_config(ps_.get()), "-frate")) {}

  // The voice detector decides where utterances begin and end: each end of
  // speech closes one and starts the next.
  base::Result<void> decode(std::span<const int16_t> samples, std::vector<Utterance>& out) {
    for (size_t at = 0; at < samples.size(); at += kPiece) {
      const size_t n = std::min(kPiece, samples.size() - at);
      if (ps_process_raw(ps_.get(), samples.data() + at, n, FALSE, FALSE) < 0)
        return base::err("PocketSphinx failed on the audio");
      if (ps_get_in_speech(ps_.get())) {
        in_speech_ = true;
      } else if (in_speech_) {
        if (auto ended = end_utterance(out); !ended) return ended;
        if (ps_start_utt(ps_.get()) < 0) return base::err("PocketSphinx could not start decoding");
      }
    }
    return {};
  }

  base::Result<void> end_utterance(std::vector<Utterance>& out) {
    if (ps_end_utt(ps_.get()) < 0) return base::err("PocketSphinx failed at the end of an utterance");
    in_speech_ = false;
    shown_.clear();
    auto u = hypothesis(true);
    if (!u) return {};
    if (last_end_ms_ && u->end_ms <= *last_end_ms_) u->end_ms = *last_end_ms_ + static_cast<uint64_t>(frame_ms_);
    u->start_ms = std::min(u->start_ms, u->end_ms);
    last_end_ms_ = u->end_ms;
    out.push_back(std::move(*u));
    return {};
  }

  // The best text so far with the span of its segments, whose frames count
  // from the start of the stream; nothing while it has no words, or when its
  // words are drawn out past any speaker's pace: noise that starts after
  // digital silence passes the voice detector until its noise estimate has
  // caught up, and comes out as one word held for a second or more.
  std::optional<Utterance> hypothesis(bool definite) {
    const char* text = ps_get_hyp(ps_.get(), nullptr);
    if (!text || !*text) return std::nullopt;
    int first = -1, last = -1, word_frames = 0, phones = 0;
    for (ps_seg_t* seg = ps_seg_iter(ps_.get()); seg; seg = ps_seg_next(seg)) {
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      if (first < 0) first = sf;
      last = std::max(last, ef);
      const char* word = ps_seg_word(seg);
      if (word[0] == '<' || word[0] == '[' || word[0] == '+') continue;  // silence and noise fillers
      word_frames += ef - sf + 1;
      phones += phone_count(word);
    }
    if (word_frames > kMaxFramesPerPhone * std::max(phones, 1)) return std::nullopt;
    const auto ms = [&](int frame) { return static_cast<uint64_t>(std::max(frame, 0)) * static_cast<uint64_t>(frame_ms_); };
    Utterance u{text, ms(first), ms(last + 1), definite};
    u.end_ms = std::max(u.end_ms, u.start_ms);
    return u;
  }

  int phone_count(const char* word) {
    char* pronunciation = ps_lookup_word(ps_.get(), word);
    if (!pronunciation) return 1;
    const int n = 1 + static_cast<int>(std::count(pronunciation, pronunciation + std::strlen(pronunciation), ' '));
    ckd_free(pronunciation);
    return n;
  }

  // Until the first speech has been averaged, a second front end with the
  // decoder's settings reads the audio ahead of it. Both see the same
  // samples, so it hears speech begin exactly where the decoder will: audio
  // before that goes straight on, from there it is held back until the mean
  // is known.
  base::Result<void> warm(std::span<const int16_t> samples, std::vector<Utterance>& out) {
    const int16_t* data = samples.data();
    size_t left = samples.size();
    const size_t width = warm_sum_.size();
    std::vector<mfcc_t> cells(64 * width);
    std::vector<mfcc_t*> rows(64);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = cells.data() + i * width;
    while (left > 0) {
      int32 frames = static_cast<int32>(rows.size());
      if (fe_process_frames(warm_fe_.get(), &data, &left, rows.data(), &frames, nullptr) < 0)
        return base::err("PocketSphinx failed on the audio");
      for (int32 f = 0; f < frames; ++f)
        for (size_t c = 0; c < width; ++c) warm_sum_[c] += rows[static_cast<size_t>(f)][c];
      warm_frames_ += frames;
    }
    if (warm_frames_ == 0) return decode(samples, out);
    held_.insert(held_.end(), samples.begin(), samples.end());
    if (warm_frames_ < kWarmFrames && fe_get_vad_state(warm_fe_.get())) return {};
    return start_mean(out);
  }

  void set_mean(const std::vector<float>& mean) {
    std::vector<mfcc_t> cells(mean.begin(), mean.end());
    cmn_live_set(ps_get_feat(ps_.get())->cmn_struct, cells.data());
  }

  base::Result<void> start_mean(std::vector<Utterance>& out) {
    if (auto mean = measured_mean(); !mean.empty()) set_mean(mean);
    warm_fe_.reset();
    std::vector<int16_t> held;
    held.swap(held_);
    return decode(held, out);
  }

  std::unique_ptr<ps_decoder_t, DecoderFree> ps_;
  bool interim_;
  int frame_ms_;
  bool in_speech_ = false;  // the voice detector heard speech since this utterance began
  bool finished_ = false;
  std::string shown_;  // the interim text given last
  std::optional<uint64_t> last_end_ms_;
  // The warm-up, until the first speech has been averaged.
  std::unique_ptr<fe_t, FrontEndFree> warm_fe_;
  std::vector<double> warm_sum_;
  int warm_frames_ = 0;
  std::vector<int16_t> held_;
};

class SphinxRecognizer final : public Recognizer {
 public:
  explicit SphinxRecognizer(PocketSphinxOptions options) : options_(std::move(options)) {}

  base::Result<std::unique_ptr<Decoder>> open() override { return open_from({}); }

  base::Result<std::unique_ptr<Decoder>> open_from(const std::vector<float>& mean) override {
    auto decoder = SphinxDecoder::open(options_, true, mean);
    if (!decoder) return std::unexpected(decoder.error());
    return std::unique_ptr<Decoder>(std::move(*decoder));
  }

  size_t decoders_for(size_t samples) const override {
    const double seconds = static_cast<double>(samples) / 16000.0;
    return std::clamp<size_t>(static_cast<size_t>(std::ceil(seconds / options_.part_seconds)), 1,
                              std::max<size_t>(options_.max_parts, 1));
  }

  base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) override {
    const size_t parts = decoders_for(samples.size());
    if (parts == 1) return transcribe(samples, token);
    std::vector<size_t> bounds = pause_cuts(samples, parts);
    bounds.insert(bounds.begin(), 0);
    bounds.push_back(samples.size());
    // One failure stops the other parts; every part is joined before the
    // samples it reads can go.
    const auto stop = token.child();
    std::vector<base::Task<std::string>> tasks;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      auto part = samples.subspan(bounds[i], bounds[i + 1] - bounds[i]);
      tasks.push_back(base::spawn([this, part](const base::CancellationToken& t) { return transcribe(part, t); }, stop));
    }
    std::string text;
    std::optional<std::string> failure;
    for (auto& task : tasks) {
      auto part = task.join();
      if (!part) {
        if (!failure) failure = part.error();
        stop.cancel();
      } else if (!part->empty()) {
        text += (text.empty() ? "" : " ") + *part;
      }
    }
    if (failure) return base::err(*failure);
    return text;
  }

 private:
  base::Result<std::string> transcribe(std::span<const int16_t> samples, const base::CancellationToken& token) {
    auto decoder = SphinxDecoder::open(options_, false);
    if (!decoder) return std::unexpected(decoder.error());
    std::string text;
    const auto keep = [&](const std::vector<Utterance>& utterances) {
      for (const auto& u : utterances)
        if (u.definite) text += (text.empty() ? "" : " ") + u.text;
    };
    for (size_t at = 0; at < samples.size(); at += kFeedChunk) {
      if (token.is_cancelled()) return base::err("recognition cancelled");
      auto got = (*decoder)->feed(samples.subspan(at, std::min(kFeedChunk, samples.size() - at)));
      if (!got) return std::unexpected(got.error());
      keep(*got);
    }
    auto last = (*decoder)->finish();
    if (!last) return std::unexpected(last.error());
    keep(*last);
    return text;
  }

  PocketSphinxOptions options_;
};

}  // namespace

std::vector<std::string> pocketsphinx_flags(const PocketSphinxModel& model) {
  std::vector<std::string> flags;
  for (auto& [flag, value] : decoder_settings(model)) {
    flags.push_back(flag);
    flags.push_back(value);
  }
  return flags;
}

base::Result<std::unique_ptr<Recognizer>> make_pocketsphinx(PocketSphinxOptions options) {
  if (auto checked = check_model(options.model); !checked) return std::unexpected(checked.error());
  return std::make_unique<SphinxRecognizer>(std::move(options));
}

std::vector<size_t> pause_cuts(std::span<const int16_t> samples, size_t parts) {
  constexpr size_t kQuiet = 30;    // frames: the stretch compared, 300 ms
  constexpr size_t kReach = 500;   // frames: how far from the even split a cut may move, 5 s
  const size_t frames = samples.size() / kFrame;
  std::vector<size_t> cuts;
  if (parts < 2) return cuts;
  if (frames < parts * kQuiet * 2) {
    for (size_t k = 1; k < parts; ++k) cuts.push_back(k * samples.size() / parts);
    return cuts;
  }
  std::vector<double> energy(frames), sum(frames + 1, 0.0);
  for (size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) e += static_cast<double>(samples[i]) * samples[i];
    energy[f] = e;
    sum[f + 1] = sum[f] + e;
  }
  const size_t reach = std::min(kReach, frames / (2 * parts));
  size_t previous = 0;
  for (size_t k = 1; k < parts; ++k) {
    const size_t target = k * frames / parts;
    const size_t hi = std::min(frames - kQuiet, target + reach);
    const size_t lo = std::min(hi, std::max(previous + 1, target - reach));
    size_t best = std::clamp(target, lo, hi);
    double quietest = std::numeric_limits<double>::infinity();
    for (size_t j = lo; j <= hi; ++j) {
      const double e = sum[j + kQuiet] - sum[j];
      const auto distance = [&](size_t x) { return x > target ? x - target : target - x; };
      if (e < quietest || (e == quietest && distance(j) < distance(best))) {
        quietest = e;
        best = j;
      }
    }
    // Widen the stretch over the frames as quiet as its loudest and cut in its middle.
    const double level = *std::max_element(energy.begin() + static_cast<std::ptrdiff_t>(best),
                                           energy.begin() + static_cast<std::ptrdiff_t>(best + kQuiet));
    size_t from = best, to = best + kQuiet;
    while (from > lo && energy[from - 1] <= level) --from;
    while (to < hi + kQuiet && energy[to] <= level) ++to;
    previous = (from + to) / 2;
    cuts.push_back(previous * kFrame);
  }
  return cuts;
}

}  // namespace nelvo::account::speech
