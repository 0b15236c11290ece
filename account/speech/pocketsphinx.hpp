#pragma once
// The recogniser of this machine: PocketSphinx with Debian's US English
// model, offline, nothing to download. Each decoder loads its own copy of the
// model when it opens and frees it with itself; decoders share no state, so
// decoders on different threads run side by side (each used from one thread).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "account/speech/recognizer.hpp"
#include "base/result.hpp"

namespace nelvo::account::speech {

// Where Debian's pocketsphinx-en-us puts the model.
struct PocketSphinxModel {
  std::string acoustic = "/usr/share/pocketsphinx/model/en-us/en-us";  // a folder
  std::string language_model = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::string dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
};

struct PocketSphinxOptions {
  PocketSphinxModel model;
  // Start the live cepstral mean from the first second of the connection's
  // speech instead of the model's initial mean, which lies far from most
  // recordings' and spoils the first sentence until the mean has moved.
  bool warm_start_mean = true;
  // recognize(): a recording longer than this is cut at pauses into parts of
  // about this length, decoded side by side on at most `max_parts` decoders.
  double part_seconds = 30;
  size_t max_parts = 4;
};

// The decoder's settings as command-line flags ("-hmm", path, ...), which
// pocketsphinx_continuous takes too: with them it decodes as a decoder does.
std::vector<std::string> pocketsphinx_flags(const PocketSphinxModel& model);

// A clear error when the model is not installed.
base::Result<std::unique_ptr<Recognizer>> make_pocketsphinx(PocketSphinxOptions options = {});

// Where recognize() cuts a recording into `parts`: parts - 1 increasing
// sample offsets, each in the middle of the quietest stretch near an even split.
std::vector<size_t> pause_cuts(std::span<const int16_t> samples, size_t parts);

}  // namespace nelvo::account::speech
