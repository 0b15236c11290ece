#pragma once
// A private PulseAudio daemon for one test: a temp HOME and runtime folder, a
// native socket with anonymous access, and null sinks: "speakers" (the
// default sink) and "mic", whose monitor is the default source. In the echo
// layout the default source "mic" is a remap of the sink "room", and a
// loopback plays what reaches "speakers" into "room" after `echo_delay_ms`:
// the microphone hears the other party's voice again, as in a real room.
// Clients of this process reach it through PULSE_SERVER, which the fixture sets.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "sys/process.hpp"

namespace nelvo::testing {

class PulseServer {
 public:
  // Sample formats of the two sinks ("float32le", "s32le", "s24le", "u8", ...).
  explicit PulseServer(const std::string& speakers_format = "float32le", const std::string& mic_format = "float32le");
  struct Echo {
    int echo_delay_ms = 1000;
  };
  explicit PulseServer(Echo echo);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the daemon runs; else why it does not.
  const std::string& error() const { return error_; }
  // Plays `seconds` of a 440 Hz sine at `amplitude` into the sink (through
  // paplay) and waits for its end. With `end_amplitude` the amplitude rises
  // linearly to it, so a piece of the tone tells where in the tone it was.
  bool play_sine(const std::string& sink, double seconds, double amplitude,
                 std::optional<double> end_amplitude = std::nullopt);
  // Plays a sound file into the sink and waits for its end.
  bool play_file(const std::string& sink, const std::filesystem::path& file);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void start(const std::string& script);
  std::filesystem::path dir_;
  std::optional<sys::Process> daemon_;
  std::string error_;
};

// An absolute program path found on PATH, if any.
std::optional<std::string> find_program(const std::string& name);
// The first of `names` that is not on PATH, for a test to skip with.
std::optional<std::string> missing_program(std::initializer_list<const char*> names);

// espeak-ng speaks `text` into the WAV file `wav` (with `voice`, or its
// default one); false when it cannot.
bool speak_to_wav(const std::filesystem::path& wav, const std::string& text, const std::string& voice = "");

}  // namespace nelvo::testing
