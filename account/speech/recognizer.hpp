#pragma once
// What a recogniser on this machine gives the speech routes. One Decoder per
// connection, driven from one thread (the route's recognition thread): audio
// in, utterances out, with times in milliseconds from the start of that
// connection's audio.
#include <cstdint>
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
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // A decoder for one connection (loads what it needs; freed with it).
  virtual base::Result<std::unique_ptr<Decoder>> open() = 0;
  // A whole recording at once; "" when it holds no speech. May split it at
  // pauses and decode the parts side by side so that it ends in time.
  virtual base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) = 0;
};

}  // namespace nelvo::account::speech
