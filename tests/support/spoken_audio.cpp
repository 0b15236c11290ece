#include "support/spoken_audio.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "stt/volcengine_flash.hpp"
#include "support/pulse_server.hpp"
#include "sys/process.hpp"

namespace nelvo::testing {
namespace fs = std::filesystem;
namespace {

constexpr double kRate = 16000;

// A WAV file's sound as 16 kHz mono signed 16-bit samples, through sox.
base::Result<std::vector<int16_t>> resampled(const fs::path& wav) {
  auto sox = find_program("sox");
  if (!sox) return base::err("sox is not installed");
  sys::ProcessSpec spec;
  spec.program = *sox;
  spec.args = {wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-"};
  spec.stdout_mode = sys::Stdio::Pipe;
  spec.stderr_mode = sys::Stdio::Pipe;
  auto process = sys::Process::spawn(spec);
  if (!process) return base::err("sox: " + process.error());
  auto out = sys::collect(*process, std::chrono::seconds(60));
  if (!out) return base::err("sox: " + out.error());
  if (!out->exit.status.success()) return base::err("sox failed: " + out->err);
  std::vector<int16_t> samples(out->out.size() / 2);
  std::memcpy(samples.data(), out->out.data(), samples.size() * 2);  // little-endian host
  return samples;
}

void silence(std::vector<int16_t>& samples, double seconds) {
  samples.insert(samples.end(), static_cast<size_t>(seconds * kRate), 0);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

}  // namespace

base::Result<Speech> speak_sentences(const std::vector<std::string>& texts, const fs::path& dir, SpeechLayout layout) {
  Speech speech;
  silence(speech.samples, layout.lead_seconds);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto wav = dir / ("sentence" + std::to_string(i) + ".wav");
    if (!speak_to_wav(wav, texts[i], "en-us")) return base::err("espeak-ng could not speak \"" + texts[i] + "\"");
    auto sound = resampled(wav);
    if (!sound) return std::unexpected(sound.error());
    // Only the sounding part: the silence around it is the layout's.
    auto begin = std::find_if(sound->begin(), sound->end(), [](int16_t s) { return s != 0; });
    auto end = std::find_if(sound->rbegin(), sound->rend(), [](int16_t s) { return s != 0; }).base();
    if (begin >= end) return base::err("espeak-ng gave silence for \"" + texts[i] + "\"");
    if (i > 0) silence(speech.samples, layout.gap_seconds);
    const size_t first = speech.samples.size();
    speech.samples.insert(speech.samples.end(), begin, end);
    speech.sentences.push_back({texts[i], first, speech.samples.size() - 1});
  }
  silence(speech.samples, layout.tail_seconds);
  return speech;
}

const std::vector<std::string>& everyday_sentences() {
  static const std::vector<std::string> sentences = {
      "The weather is nice today and the sun is shining.",
      "Please send the report to the office before noon.",
      "We will meet again next week to discuss the plan.",
      "My brother bought a new car last year.",
      "The children are playing in the park after school.",
      "I would like a cup of coffee with milk and sugar.",
      "The meeting starts at ten in the morning.",
      "She reads a book every night before she goes to bed.",
      "Can you tell me the way to the train station?",
      "Our team finished the project two days early.",
      "He opened the window because the room was too warm.",
      "Thank you very much for your help with the budget.",
  };
  return sentences;
}

bool write_wav(const fs::path& path, std::span<const int16_t> samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string header = stt::volcengine_flash::wav_header(samples.size());
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
  return static_cast<bool>(out);
}

WordErrors word_errors(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words(reference), hyp = words(hypothesis);
  // Levenshtein distance over words, one row at a time.
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return {row[hyp.size()], ref.size()};
}

}  // namespace nelvo::testing
