#include "stt/whisper.hpp"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "stt/speaker.hpp"

namespace nelvo::stt::whisper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGaveUp = "Whisper provider failed repeatedly and is no longer usable";

struct WorkerInput {
  AudioReceiver audio;
  fs::path whisper_cli;
  fs::path model_path;
  SegmentCallback on_segment;
  ErrorCallback on_error;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ChildSlot> child;
  uint8_t source = 0;
  bool labelling = false;
  Setup setup;
};

struct Piece {
  enum class Kind { Text, NoText, Failure, Stopped };
  Kind kind = Kind::NoText;
  std::string text;
};

std::string unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

base::Result<std::string> read_output(sys::Pipe out, const std::shared_ptr<ChildSlot>& child) {
  std::string bytes;
  char buf[65536];
  auto kill_child = [&] {
    std::lock_guard lock(child->m);
    if (child->process) child->process->kill();
  };
  for (;;) {
    auto r = out.read(buf);
    if (!r) {
      kill_child();
      return base::err(r.error());
    }
    if (r->bytes == 0) return bytes;
    bytes.append(buf, r->bytes);
    if (bytes.size() > kOutputLimit) {
      kill_child();
      return base::err("whisper output exceeded limit");
    }
  }
}

Piece transcribe(WorkerInput& in, std::span<const int16_t> samples, const std::string& label) {
  auto failure = [](std::string) { return Piece{Piece::Kind::Failure, {}}; };
  std::error_code ec;
  fs::create_directories(in.setup.tmp_dir, ec);
  if (ec) return failure(ec.message());
  fs::path wav = in.setup.tmp_dir / ("listen-" + label + "-" + std::to_string(::getpid()) + "-" + unix_nanos() + ".wav");
  // whisper-cli's --output-txt leaves "<wav>.txt" beside the piece.
  fs::path txt = wav;
  txt += ".txt";
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(wav, ignored);
    fs::remove(txt, ignored);
  };
  {
    std::ofstream f(wav, std::ios::binary | std::ios::trunc);
    std::string bytes = piece_wav(samples);
    if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
      cleanup();
      return failure("cannot write the piece");
    }
  }
  sys::ProcessSpec spec;
  spec.program = in.whisper_cli.string();
  spec.args = {"-m", in.model_path.string(), "-f", wav.string(), "-l", "auto", "--no-timestamps", "--output-txt"};
  spec.stdin_mode = sys::Stdio::Null;
  spec.stdout_mode = sys::Stdio::Pipe;
  spec.stderr_mode = sys::Stdio::Null;
  auto process = sys::Process::spawn(spec);
  if (!process) {
    cleanup();
    return failure(process.error());
  }
  auto out = process->take_stdout();
  if (!out) {
    cleanup();
    return failure("whisper-cli stdout was not captured");
  }
  {
    std::lock_guard lock(in.child->m);
    in.child->process.emplace(std::move(*process));
  }
  auto result = std::make_shared<std::optional<base::Result<std::string>>>();
  auto reader = in.setup.start_reader([pipe = std::move(*out), child = in.child, result]() mutable {
    result->emplace(read_output(std::move(pipe), child));
  });
  if (!reader) {
    // Nobody holds the read end: the child would transcribe the whole piece only to die at its first write.
    {
      std::lock_guard lock(in.child->m);
      in.child->process.reset();  // kills and reaps it
    }
    cleanup();
    return failure("whisper output reader could not start: " + reader.error());
  }
  std::optional<sys::ExitStatus> status;
  for (bool first = true; !status; first = false) {
    if (!first) base::sleep_for(in.setup.poll);
    std::lock_guard lock(in.child->m);
    if (in.stop->load() && in.child->process) in.child->process->kill();
    if (in.child->process) status = in.child->process->try_wait();
    else status = sys::ExitStatus{};
  }
  bool reader_ok = reader->join() && result->has_value();
  {
    std::lock_guard lock(in.child->m);
    in.child->process.reset();
  }
  Piece piece;
  if (!reader_ok) {
    piece = failure("whisper output reader panicked");
  } else if (in.stop->load()) {
    piece = {Piece::Kind::Stopped, {}};
  } else if (!status->success()) {
    piece = failure("whisper-cli exited unsuccessfully");
  } else if (!**result) {
    piece = failure((**result).error());
  } else {
    std::string text = base::text::trim(base::text::decode_lossy(***result));
    piece = is_blank_output(text) ? Piece{Piece::Kind::NoText, {}} : Piece{Piece::Kind::Text, std::move(text)};
  }
  cleanup();
  return piece;
}

void run_worker(WorkerInput in) {
  speaker::start_labelling(in.labelling, in.setup.speaker_model);
  if (in.stop->load()) return;
  const std::string label = in.source == 0 ? "me" : "them";
  std::vector<int16_t> buffer;
  buffer.reserve(kPieceSamples);
  uint64_t offset = 0;
  unsigned failures = 0;
  for (;;) {
    auto next = in.audio.next_for(std::chrono::milliseconds(100));
    if (!next) {
      if (in.stop->load()) return;
      continue;
    }
    if (!next->chunk) return;
    buffer.insert(buffer.end(), next->chunk->samples.begin(), next->chunk->samples.end());
    while (buffer.size() >= kPieceSamples) {
      std::vector<int16_t> piece(buffer.begin(), buffer.begin() + kPieceSamples);
      buffer.erase(buffer.begin(), buffer.begin() + kPieceSamples);
      const uint64_t piece_start = offset;
      offset += kPieceSamples;
      if (loudness(piece) < 0.01 || in.stop->load()) continue;
      Piece p = transcribe(in, piece, label);
      if (p.kind == Piece::Kind::Text) {
        in.on_segment({piece_start * 1000 / 16000, std::move(p.text), std::nullopt, in.source, true});
        failures = 0;
      } else if (p.kind == Piece::Kind::NoText) {
        failures = 0;
      } else if (p.kind == Piece::Kind::Stopped || in.stop->load()) {
        return;
      } else {
        if (failures > 1) {
          in.on_error(kGaveUp);
          return;
        }
        ++failures;
      }
    }
    if (in.stop->load()) return;
  }
}

}  // namespace

std::string piece_wav(std::span<const int16_t> samples) {
  auto header = audio::recorder::wav_header(samples.size());
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out.reserve(header.size() + samples.size() * 2);
  for (int16_t s : samples) {
    auto v = static_cast<uint16_t>(s);
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  return out;
}

double loudness(std::span<const int16_t> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (int16_t s : samples) {
    double x = static_cast<double>(s) / 32768.0;
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

bool is_blank_output(const std::string& trimmed) {
  if (trimmed.empty()) return true;
  std::string lower = base::text::ascii_lower(trimmed);
  return lower == "(silence)" || lower == "[blank_audio]";
}

WhisperCliProvider::WhisperCliProvider(std::string model, std::optional<fs::path> whisper_cli, uint8_t source,
                                       bool labelling, Setup setup)
    : model_(std::move(model)),
      whisper_cli_(std::move(whisper_cli)),
      source_(source),
      labelling_(labelling),
      setup_(std::move(setup)) {}

WhisperCliProvider::~WhisperCliProvider() { stop(); }

base::Result<void> WhisperCliProvider::start(SegmentCallback on_segment, ErrorCallback on_error) {
  if (worker_.joinable()) return base::err("whisper provider is already running");
  if (!whisper_cli_) return base::err("whisper-cli was not found; install it and try again");
  if (!setup_.resolve_model_file) return base::err("invalid whisper model name: " + model_);
  auto file = setup_.resolve_model_file(model_);
  if (!file) return base::err(file.error());
  fs::path model_path = setup_.models_root / *file;
  std::error_code ec;
  if (!fs::is_regular_file(model_path, ec)) return base::err("whisper model was not found: " + model_path.string());
  auto [sender, receiver] = audio_queue();
  sender_ = std::move(sender);
  stop_->store(false);
  WorkerInput in{std::move(receiver), *whisper_cli_, model_path, std::move(on_segment), std::move(on_error),
                 stop_,               child_,        source_,    labelling_,            setup_};
  auto thread = base::Thread::spawn([in = std::move(in)]() mutable { run_worker(std::move(in)); });
  if (!thread) {
    sender_.reset();
    return base::err("whisper provider could not start");
  }
  worker_ = std::move(*thread);
  return {};
}

bool WhisperCliProvider::push_audio(AudioChunk chunk) { return sender_ && sender_->send(std::move(chunk)); }

void WhisperCliProvider::finish() {
  sender_.reset();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(child_->m);
  child_->process.reset();
}

void WhisperCliProvider::stop() {
  stop_->store(true);
  {
    std::lock_guard lock(child_->m);
    if (child_->process) child_->process->kill();
  }
  sender_.reset();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(child_->m);
  child_->process.reset();
}

}  // namespace nelvo::stt::whisper
