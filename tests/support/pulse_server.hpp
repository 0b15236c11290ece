#pragma once
// A private PulseAudio daemon for one test: a temp HOME and runtime folder, a
// native socket with anonymous access, and null sinks: "speakers" (the
// default sink) and "mic", whose monitor is the default source. Clients of
// this process reach it through PULSE_SERVER, which the fixture sets.
#include <filesystem>
#include <optional>
#include <string>

#include "sys/process.hpp"

namespace nelvo::testing {

class PulseServer {
 public:
  // Sample formats of the two sinks ("float32le", "s32le", "s24le", "u8", ...).
  explicit PulseServer(const std::string& speakers_format = "float32le", const std::string& mic_format = "float32le");
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the daemon runs; else why it does not.
  const std::string& error() const { return error_; }
  // Plays `seconds` of a 440 Hz sine at `amplitude` into the sink (through paplay).
  bool play_sine(const std::string& sink, double seconds, double amplitude);

 private:
  std::filesystem::path dir_;
  std::optional<sys::Process> daemon_;
  std::string error_;
};

// An absolute program path found on PATH, if any.
std::optional<std::string> find_program(const std::string& name);

}  // namespace nelvo::testing
