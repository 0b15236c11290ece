#pragma once
// What a recogniser on this machine gives the speech routes. One Decoder per
// connection, driven from one thread (the route's recognition thread): audio
// in, utterances out, with times in milliseconds from the start of that
// connection's audio.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::account::speech {

struct Utterance {
  std::string text;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;  // >= start_ms
  // False: interim text that the next result replaces; true: the utterance
  // ended at a pause. A definite utterance always ends after the previous one.
  bool definite = false;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // 16 kHz mono signed 16-bit samples, in order; what became known since the
  // last call (interim text while someone speaks, a definite utterance at a pause).
  virtual base::Result<std::vector<Utterance>> feed(std::span<const int16_t> samples) = 0;
  // The end of the audio: what is still open comes out definite.
  virtual base::Result<std::vector<Utterance>> finish() = 0;
  // A decoder whose results come by themselves (an upstream service) calls
  // `wake` from any thread when it has some, to be collected with an empty
  // feed(); a decoder that answers only what it is fed never calls it.
  virtual void on_results(std::function<void()> wake) { (void)wake; }
  // What the stream's next decoder starts from once this one is given back
  // (PocketSphinx: the live cepstral mean it measured); empty: nothing.
  virtual std::vector<float> measured_mean() const { return {}; }
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // A decoder for one connection (loads what it needs; freed with it).
  virtual base::Result<std::unique_ptr<Decoder>> open() = 0;
  // A decoder that goes on where a stream's earlier one left off, from what
  // that one's measured_mean() gave.
  virtual base::Result<std::unique_ptr<Decoder>> open_from(const std::vector<float>& mean) {
    (void)mean;
    return open();
  }
  // How many decoders recognize() opens at once for `samples` of audio.
  virtual size_t decoders_for(size_t samples) const {
    (void)samples;
    return 1;
  }
  // A whole recording at once; "" when it holds no speech. May split it at
  // pauses and decode the parts side by side so that it ends in time.
  virtual base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) = 0;
};

}  // namespace nelvo::account::speech
