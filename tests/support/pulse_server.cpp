#include "support/pulse_server.hpp"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "audio/recorder.hpp"
#include "base/runtime.hpp"

namespace nelvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::optional<std::string> missing_program(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!find_program(name)) return name;
  return std::nullopt;
}

bool speak_to_wav(const fs::path& wav, const std::string& text, const std::string& voice) {
  auto espeak = find_program("espeak-ng");
  if (!espeak) return false;
  sys::ProcessSpec spec;
  spec.program = *espeak;
  spec.args = {"-w", wav.string(), text};
  if (!voice.empty()) spec.args.insert(spec.args.begin(), {"-v", voice});
  spec.stdout_mode = sys::Stdio::Null;
  spec.stderr_mode = sys::Stdio::Null;
  auto p = sys::Process::spawn(spec);
  if (!p) return false;
  auto out = sys::collect(*p, std::chrono::seconds(30));
  return out && out->exit.status.success();
}

PulseServer::PulseServer(const std::string& speakers_format, const std::string& mic_format) {
  std::ostringstream script;
  script << "load-module module-null-sink sink_name=speakers format=" << speakers_format << " rate=48000 channels=2\n"
         << "load-module module-null-sink sink_name=mic format=" << mic_format << " rate=44100 channels=1\n"
         << "set-default-sink speakers\n"
         << "set-default-source mic.monitor\n";
  start(script.str());
}

PulseServer::PulseServer(Echo echo) {
  std::ostringstream script;
  script << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
         << "load-module module-null-sink sink_name=room rate=44100 channels=1\n"
         << "load-module module-remap-source source_name=mic master=room.monitor\n"
         << "load-module module-loopback source=speakers.monitor sink=room latency_msec=" << echo.echo_delay_ms << "\n"
         << "set-default-sink speakers\n"
         << "set-default-source mic\n";
  start(script.str());
}

void PulseServer::start(const std::string& modules) {
  auto pulseaudio = find_program("pulseaudio");
  auto pactl = find_program("pactl");
  if (!pulseaudio || !pactl) {
    error_ = "pulseaudio is not installed";
    return;
  }
  char t[] = "/tmp/nelvo-pulse-XXXXXX";
  dir_ = mkdtemp(t);
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  const fs::path socket = dir_ / "native";
  {
    std::ofstream script(dir_ / "script.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
           << modules;
  }
  sys::ProcessSpec spec;
  spec.program = *pulseaudio;
  spec.args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (dir_ / "script.pa").string()};
  spec.env = {{"HOME", (dir_ / "home").string()},
              {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
              {"PULSE_RUNTIME_PATH", (dir_ / "run").string()}};
  auto daemon = sys::Process::spawn(spec);
  if (!daemon) {
    error_ = daemon.error();
    return;
  }
  daemon_.emplace(std::move(*daemon));
  ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  // Ready once the server answers a client.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(socket)) {
      sys::ProcessSpec info;
      info.program = *pactl;
      info.args = {"info"};
      auto p = sys::Process::spawn(info);
      if (p) {
        auto w = p->wait(5s);
        if (w && w->status.success()) return;
      }
    }
    if (daemon_->try_wait()) break;
    base::sleep_for(25ms);
  }
  error_ = "pulseaudio did not come up";
}

PulseServer::~PulseServer() {
  daemon_.reset();  // kills its process group
  ::unsetenv("PULSE_SERVER");
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool PulseServer::play_file(const std::string& sink, const std::filesystem::path& file) {
  auto paplay = find_program("paplay");
  if (!paplay) return false;
  sys::ProcessSpec spec;
  spec.program = *paplay;
  spec.args = {"--device=" + sink, file.string()};
  auto p = sys::Process::spawn(spec);
  if (!p) return false;
  auto w = p->wait(30s);
  return w && w->status.success();
}

bool PulseServer::play_sine(const std::string& sink, double seconds, double amplitude,
                            std::optional<double> end_amplitude) {
  auto paplay = find_program("paplay");
  if (!paplay) return false;
  const size_t n = static_cast<size_t>(48000 * seconds);
  std::vector<int16_t> samples(n);
  const double rise = end_amplitude.value_or(amplitude) - amplitude;
  for (size_t i = 0; i < n; ++i) {
    const double a = amplitude + rise * static_cast<double>(i) / static_cast<double>(n);
    samples[i] = static_cast<int16_t>(std::lround(a * 32767.0 * std::sin(2 * M_PI * 440.0 * i / 48000.0)));
  }
  // A 48 kHz mono WAV: the recorder's header is for 16 kHz, so patch the rate fields.
  auto header = audio::recorder::wav_header(n);
  auto put = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) header[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(24, 48000);
  put(28, 96000);
  fs::path wav = dir_ / ("sine-" + sink + ".wav");
  {
    std::ofstream f(wav, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(n * 2));
  }
  sys::ProcessSpec spec;
  spec.program = *paplay;
  spec.args = {"--device=" + sink, wav.string()};
  auto p = sys::Process::spawn(spec);
  if (!p) return false;
  auto w = p->wait(30s);
  return w && w->status.success();
}

}  // namespace nelvo::testing
