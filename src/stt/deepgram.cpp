#include "stt/deepgram.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace nelvo::stt::deepgram {

namespace sj = base::strict_json;
namespace wsk = net::websocket;

namespace {

constexpr const char* kTarget = "nelvo_lib::stt::deepgram";
constexpr const char* kMalformed = "malformed Deepgram response";

struct Outcome {
  enum class Kind { Clean, Transient, Fatal };
  Kind kind = Kind::Clean;
  std::string text;
};
Outcome clean() { return {Outcome::Kind::Clean, {}}; }
Outcome transient() { return {Outcome::Kind::Transient, {}}; }
Outcome fatal(std::string text) { return {Outcome::Kind::Fatal, std::move(text)}; }

bool valid_token_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}

uint64_t start_ms_of(double start) {
  double ms = std::trunc(start * 1000.0);
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

struct Stream {
  WorkerInput& in;
  wsk::Runtime& runtime;
  uint64_t samples_sent = 0;
  std::minstd_rand rng{std::random_device{}()};

  bool stopped() const { return in.stop->load(); }

  Outcome attempt() {
    const std::string url = request_url(in.endpoint, in.model, in.language);
    auto parsed = net::parse_url(url);
    if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss")) {
      return fatal("Deepgram request configuration is invalid");
    }
    std::string auth = "Token " + in.key;
    if (!valid_token_value(auth)) return fatal("Deepgram authentication configuration is invalid");
    // The handshake has no time limit; stop abandons it, so quitting never waits on it.
    auto c = wsk::Connection::connect(runtime, {url, {{"Authorization", std::move(auth), true}}, in.ca_file, in.check_loopback_owner},
                                      std::nullopt, [this] { return stopped(); });
    if (!c) {
      const auto& e = c.error();
      if (e.kind == wsk::ConnectError::Kind::Refused && e.status >= 400 && e.status <= 499) {
        return fatal(fmt::format("Deepgram authentication or protocol error (HTTP {})", e.status));
      }
      if (e.kind == wsk::ConnectError::Kind::InvalidRequest) return fatal("Deepgram request configuration is invalid");
      LOG_DEBUG(kTarget, "deepgram: connection failed: {}", e.message);
      return transient();
    }
    if (in.on_open) in.on_open();
    return stream(**c);
  }

  Outcome stream(wsk::Connection& conn) {
    const uint64_t offset = samples_sent * 1000 / 16000;
    const auto opened = wsk::Clock::now();
    auto next_keep_alive = opened;
    // Set once the audio has ended and the service was asked for its last results.
    std::optional<wsk::Clock::time_point> closing;
    auto abort = [this] { return stopped(); };
    for (;;) {
      if (stopped() || wsk::Clock::now() - opened >= in.timing.max_connection ||
          (closing && wsk::Clock::now() >= *closing)) {
        conn.close(in.timing.close_grace);
        return clean();
      }
      // Ready sources are looked at from a random one on, so none starves
      // another; the connection's first keep-alive goes before anything else.
      std::optional<Outcome> handled;
      int first = next_keep_alive == opened ? 2 : static_cast<int>(rng() % 3);
      while (!handled) {
        for (int k = 0; k < 3 && !handled; ++k) {
          switch ((first + k) % 3) {
            case 0:
              if (closing) break;
              if (auto next = in.audio.try_next()) {
                if (!next->chunk) {
                  if (!in.drain_on_close) return clean();
                  closing = wsk::Clock::now() + *in.drain_on_close;
                  if (conn.send(wsk::Message::Kind::Text, kCloseStream, std::nullopt, abort) != wsk::SendResult::Sent) {
                    return clean();
                  }
                  handled = Outcome{};
                  break;
                }
                samples_sent += next->chunk->samples.size();
                std::string bytes(next->chunk->samples.size() * 2, '\0');
                for (size_t i = 0; i < next->chunk->samples.size(); ++i) {
                  auto v = static_cast<uint16_t>(next->chunk->samples[i]);
                  bytes[2 * i] = static_cast<char>(v & 0xFF);
                  bytes[2 * i + 1] = static_cast<char>(v >> 8);
                }
                auto r = conn.send(wsk::Message::Kind::Binary, bytes, std::nullopt, abort);
                handled = r == wsk::SendResult::Sent ? Outcome{} : transient();
              }
              break;
            case 1:
              if (auto r = conn.take()) {
                // Closing, the service's end of the stream is the end of the results.
                if (closing && r->kind != wsk::Received::Kind::Message) return clean();
                handled = on_received(std::move(*r), offset);
              }
              break;
            case 2:
              if (!closing && wsk::Clock::now() >= next_keep_alive) {
                next_keep_alive = wsk::Clock::now() + in.timing.keep_alive;
                auto r = conn.send(wsk::Message::Kind::Text, kKeepAlive, std::nullopt, abort);
                handled = r == wsk::SendResult::Sent ? Outcome{} : transient();
              }
              break;
          }
        }
        if (!handled) {
          runtime.wait_until(closing ? *closing : next_keep_alive);
          first = static_cast<int>(rng() % 3);
        }
      }
      if (handled->kind != Outcome::Kind::Clean || !handled->text.empty()) return *handled;
    }
  }

  // An empty Clean outcome means: go on streaming.
  Outcome on_received(wsk::Received r, uint64_t offset) {
    if (r.kind != wsk::Received::Kind::Message) return transient();
    if (r.message.kind != wsk::Message::Kind::Text) return {};
    auto seg = read_result(r.message.data, offset, in.source);
    if (!seg) return fatal(seg.error());
    if (*seg) in.on_segment(std::move(**seg));
    return {};
  }

  void run() {
    unsigned attempts = 0;
    for (;;) {
      if (stopped()) return;
      Outcome o = attempt();
      if (o.kind == Outcome::Kind::Clean) {
        attempts = 0;
        // No audio can follow a closed queue: the run is over. Queued chunks stay for the next connection.
        if (in.audio.finished()) return;
        continue;
      }
      if (o.kind == Outcome::Kind::Transient) {
        if (stopped()) return;
        if (attempts < 3) {
          base::sleep_for(in.timing.retry_base * (1u << attempts));
          ++attempts;
          continue;
        }
        o = fatal("Deepgram connection failed after reconnect retries");
      }
      if (!stopped()) in.on_error(o.text);
      return;
    }
  }
};

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string request_url(const std::string& endpoint, const std::string& model, const std::string& language) {
  std::string url = endpoint + "?model=" + percent_encode(model) +
                    "&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true&smart_format=true";
  if (!language.empty()) url += "&language=" + percent_encode(language);
  return url;
}

base::Result<std::optional<TranscriptSegment>> read_result(std::string_view message, uint64_t offset_ms,
                                                           uint8_t source) {
  using R = base::Result<std::optional<TranscriptSegment>>;
  auto bad = [] { return R(base::err(kMalformed)); };
  auto root = sj::parse(message);
  if (!root) return bad();
  auto f = sj::record_fields(*root, {"type", "is_final", "start", "channel", "error", "duration"});
  if (!f) return bad();
  auto type = sj::read_string(sj::non_null((*f)[0]));
  auto is_final = sj::read_bool((*f)[1]);
  auto start = sj::read_number(sj::non_null((*f)[2]));
  auto duration = sj::read_number(sj::non_null((*f)[5]));
  if (!type || !is_final || !start || !duration) return bad();
  // The channel's alternatives and each transcript, read in full before use.
  std::optional<std::vector<std::string>> transcripts;
  if (const sj::Value* ch = sj::non_null((*f)[3])) {
    auto cf = sj::record_fields(*ch, {"alternatives"});
    if (!cf) return bad();
    transcripts.emplace();
    if (const sj::Value* alts = (*cf)[0]) {
      if (alts->kind != sj::Value::Kind::Array) return bad();
      for (const auto& alt : alts->items) {
        auto af = sj::record_fields(alt, {"transcript"});
        if (!af) return bad();
        auto t = sj::read_string((*af)[0]);
        if (!t) return bad();
        transcripts->push_back(t->value_or(""));
      }
    }
  }
  const bool has_error = sj::non_null((*f)[4]) != nullptr;
  if (has_error || (*type && base::text::ascii_lower(**type) == "error")) return R(base::err("Deepgram provider error"));
  if (!transcripts || transcripts->empty()) return std::optional<TranscriptSegment>();
  std::string text = base::text::trim(transcripts->front());
  if (text.empty()) return std::optional<TranscriptSegment>();
  TranscriptSegment seg{std::nullopt, std::move(text), std::nullopt, source, is_final->value_or(false)};
  if (*start && std::isfinite(**start) && (**start >= 0.0)) {
    seg.start_ms = saturating_add(start_ms_of(**start), offset_ms);
    if (*duration && std::isfinite(**duration) && **duration >= 0.0) {
      seg.end_ms = saturating_add(*seg.start_ms, start_ms_of(**duration));
    }
  }
  return std::optional<TranscriptSegment>(std::move(seg));
}

void run_worker(WorkerInput in) {
  auto runtime = wsk::Runtime::create();
  if (!runtime) {
    in.on_error("Deepgram runtime initialization failed");
    return;
  }
  wsk::Runtime* rt = runtime->get();
  in.audio.set_waker([rt] { rt->wake(); });
  Stream{in, *rt}.run();
  in.audio.set_waker(nullptr);
}

DeepgramProvider::DeepgramProvider(std::string key, std::string model, std::string endpoint, uint8_t source,
                                   Timing timing, std::optional<std::string> ca_file)
    : key_(std::move(key)),
      model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      source_(source),
      timing_(timing),
      ca_file_(std::move(ca_file)) {}

DeepgramProvider::~DeepgramProvider() { stop(); }

base::Result<void> DeepgramProvider::start(SegmentCallback on_segment, ErrorCallback on_error) {
  if (worker_.joinable()) return base::err("deepgram provider is already running");
  auto [sender, receiver] = audio_queue();
  sender_ = std::move(sender);
  stop_->store(false);
  WorkerInput in{key_,    model_, endpoint_, std::move(receiver), std::move(on_segment), std::move(on_error),
                 stop_,   source_, timing_,  ca_file_};
  auto thread = base::Thread::spawn([in = std::move(in)]() mutable { run_worker(std::move(in)); });
  if (!thread) {
    sender_.reset();
    return base::err("deepgram provider could not start");
  }
  worker_ = std::move(*thread);
  return {};
}

bool DeepgramProvider::push_audio(AudioChunk chunk) { return sender_ && sender_->send(std::move(chunk)); }

void DeepgramProvider::stop() {
  stop_->store(true);
  sender_.reset();
  if (worker_.joinable()) worker_.join();
}

}  // namespace nelvo::stt::deepgram
