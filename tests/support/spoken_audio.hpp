#pragma once
// Known English sentences spoken by espeak-ng (its US voice) and resampled by
// sox to 16 kHz mono, laid end to end with digital silence before, between
// and after them: a recogniser's input whose sentence boundaries are known.
// And the word error rate that scores what a recogniser made of them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::testing {

struct SpokenSentence {
  std::string text;
  size_t first = 0;  // sample offsets of its first and last sounding samples
  size_t last = 0;
};

struct Speech {
  std::vector<int16_t> samples;  // 16 kHz mono
  std::vector<SpokenSentence> sentences;
};

struct SpeechLayout {
  double lead_seconds = 1.0;
  double gap_seconds = 1.5;
  double tail_seconds = 1.0;
};

// Speaks `texts` in order into `dir` (its working files); an error text when
// espeak-ng or sox is missing or fails.
base::Result<Speech> speak_sentences(const std::vector<std::string>& texts, const std::filesystem::path& dir,
                                     SpeechLayout layout = {});

// Twelve everyday sentences, each of common words.
const std::vector<std::string>& everyday_sentences();

// Writes 16 kHz mono 16-bit samples as a WAV file.
bool write_wav(const std::filesystem::path& path, std::span<const int16_t> samples);

// The word edits (substitutions, insertions, deletions) that turn `reference`
// into `hypothesis`, over the reference's words; case and punctuation aside.
struct WordErrors {
  size_t edits = 0;
  size_t words = 0;
  double rate() const { return words ? static_cast<double>(edits) / static_cast<double>(words) : 0.0; }
  WordErrors& operator+=(const WordErrors& o) {
    edits += o.edits;
    words += o.words;
    return *this;
  }
};
WordErrors word_errors(const std::string& reference, const std::string& hypothesis);

}  // namespace nelvo::testing
