#include "stt/volcengine.hpp"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <deque>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace nelvo::stt::volcengine {

namespace sj = base::strict_json;
namespace wsk = net::websocket;

namespace {

constexpr const char* kTarget = "nelvo_lib::stt::volcengine";
constexpr size_t kMaxPayload = 1'048'576;
constexpr size_t kMaxPending = 160'000;
constexpr size_t kSamplesPerTick = 3'200;

constexpr const char* kMalformed = "Volcengine speech returned a malformed response";
constexpr const char* kInvalidData = "Volcengine speech returned invalid recognition data";

uint32_t be32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// Inflates a gzip stream; more than `limit` bytes of output is an error.
base::Result<std::string> gunzip_capped(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::err("inflate init failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > limit) break;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || out.size() > limit) return base::err("corrupt or oversized gzip stream");
  return out;
}

// ---- response records ----

base::Result<Utterance> read_utterance(const sj::Value& v) {
  auto f = sj::record_fields(v, {"text", "start_time", "end_time", "definite"});
  if (!f) return base::err(f.error());
  auto text = sj::read_string((*f)[0]);
  auto start = sj::read_u64((*f)[1]);
  auto end = sj::read_u64((*f)[2]);
  auto definite = sj::read_bool((*f)[3]);
  if (!text || !start || !end || !definite || !*text || !*start || !*end) return base::err("bad utterance");
  return Utterance{**text, **start, **end, definite->value_or(false)};
}

base::Result<Recognition> read_recognition(const sj::Value& v) {
  auto f = sj::record_fields(v, {"text", "utterances"});
  if (!f) return base::err(f.error());
  auto text = sj::read_string((*f)[0]);
  if (!text) return base::err(text.error());
  Recognition r{text->value_or(""), {}};
  if (const sj::Value* u = (*f)[1]) {
    if (u->kind != sj::Value::Kind::Array) return base::err("utterances: expected an array");
    for (const auto& item : u->items) {
      auto utt = read_utterance(item);
      if (!utt) return base::err(utt.error());
      r.utterances.push_back(std::move(*utt));
    }
  }
  return r;
}

// One recognition object first, then an array of them.
base::Result<std::vector<Recognition>> read_results(const sj::Value& v) {
  if (auto single = read_recognition(v)) return std::vector<Recognition>{std::move(*single)};
  if (v.kind != sj::Value::Kind::Array) return base::err("result: neither a recognition nor a list");
  std::vector<Recognition> out;
  for (const auto& item : v.items) {
    auto r = read_recognition(item);
    if (!r) return base::err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// ---- the recognition ----

struct Recognizer {
  WorkerContext& ctx;
  wsk::Runtime& runtime;
  std::unique_ptr<wsk::Connection> conn;
  std::deque<int16_t> pending;
  bool input_ended = false;
  std::optional<wsk::Clock::time_point> final_deadline;
  std::optional<uint64_t> last_definite_end_ms;
  std::optional<std::pair<std::optional<uint64_t>, std::string>> last_interim;

  bool stopped() const { return ctx.stop.is_cancelled(); }

  // true: sent; false: stop came first; an error text otherwise.
  base::Result<bool> send_message(wsk::Message::Kind kind, std::string_view data) {
    if (stopped()) return false;
    switch (conn->send(kind, data, wsk::Clock::now() + ctx.timing.send, [this] { return stopped(); })) {
      case wsk::SendResult::Sent: return true;
      case wsk::SendResult::Aborted: return false;
      case wsk::SendResult::TimedOut: return base::err("Volcengine speech audio transmission timed out");
      case wsk::SendResult::Failed: break;
    }
    return base::err("Volcengine speech audio transmission failed");
  }

  void emit_segment(std::vector<TranscriptSegment>& out, const std::string& raw, std::optional<uint64_t> start,
                    bool final, std::optional<uint64_t> end = std::nullopt) {
    std::string text = base::text::trim(raw);
    if (text.empty()) return;
    if (final) {
      last_interim.reset();
    } else {
      if (last_interim && last_interim->first == start && last_interim->second == text) return;
      last_interim = std::make_pair(start, text);
    }
    out.push_back({start, std::move(text), std::nullopt, ctx.source, final, end});
  }

  // nothing: go on; a value: the recognition ends (success or a text).
  std::optional<base::Result<void>> on_binary(std::string_view message) {
    auto frame = decode_server_frame(message);
    if (!frame) return base::Result<void>(base::err(frame.error()));
    if (frame->kind == ServerFrame::Kind::Error) {
      return base::Result<void>(
          base::err(fmt::format("Volcengine speech recognition failed (code {})", frame->error_code)));
    }
    auto envelope = parse_response_envelope(frame->payload);
    if (!envelope) return base::Result<void>(base::err(envelope.error()));
    if (auto ok = check_response_code(*envelope); !ok) return ok;
    std::vector<TranscriptSegment> segments;
    if (envelope->result) {
      for (auto& rec : *envelope->result) {
        if (rec.utterances.empty()) {
          if (!last_definite_end_ms) emit_segment(segments, rec.text, std::nullopt, frame->last);
          continue;
        }
        std::stable_sort(rec.utterances.begin(), rec.utterances.end(), [](const Utterance& a, const Utterance& b) {
          return std::pair(a.start_time, a.end_time) < std::pair(b.start_time, b.end_time);
        });
        for (const auto& u : rec.utterances) {
          if (u.end_time < u.start_time) {
            return base::Result<void>(base::err("Volcengine speech returned invalid sentence timing"));
          }
          if (last_definite_end_ms && u.end_time <= *last_definite_end_ms) continue;
          emit_segment(segments, u.text, u.start_time, u.definite, u.end_time);
          if (u.definite) last_definite_end_ms = u.end_time;
        }
      }
    }
    for (auto& seg : segments) {
      if (stopped()) return base::Result<void>();
      ctx.on_segment(std::move(seg));
    }
    if (frame->last) {
      if (final_deadline) return base::Result<void>();
      return base::Result<void>(base::err("Volcengine speech session ended; restart listening to continue"));
    }
    return std::nullopt;
  }

  std::optional<base::Result<void>> on_received(wsk::Received r) {
    switch (r.kind) {
      case wsk::Received::Kind::Closed:
      case wsk::Received::Kind::Ended:
        return base::Result<void>(base::err("Volcengine speech connection closed before completion"));
      case wsk::Received::Kind::Error:
        return base::Result<void>(base::err("Volcengine speech connection was interrupted"));
      case wsk::Received::Kind::Message: break;
    }
    switch (r.message.kind) {
      case wsk::Message::Kind::Binary: return on_binary(r.message.data);
      // The client has already answered the ping with a pong of the same bytes.
      case wsk::Message::Kind::Ping:
      case wsk::Message::Kind::Pong: return std::nullopt;
      case wsk::Message::Kind::Text: break;
    }
    return base::Result<void>(base::err("Volcengine speech returned an unsupported message"));
  }

  std::optional<base::Result<void>> on_audio(AudioReceiver::Next next) {
    if (!next.chunk) {
      input_ended = true;
      return std::nullopt;
    }
    const AudioChunk& chunk = *next.chunk;
    if (chunk.sample_rate != 16000 || chunk.channels != 1) {
      return base::Result<void>(base::err("Volcengine speech requires 16 kHz mono PCM audio"));
    }
    if (pending.size() + chunk.samples.size() > kMaxPending) {
      return base::Result<void>(base::err("Volcengine speech audio backlog exceeded its limit"));
    }
    pending.insert(pending.end(), chunk.samples.begin(), chunk.samples.end());
    return std::nullopt;
  }

  std::optional<base::Result<void>> on_tick() {
    if (pending.empty() && !input_ended) return std::nullopt;
    const size_t n = std::min(pending.size(), kSamplesPerTick);
    const bool last = input_ended && pending.size() <= kSamplesPerTick;
    std::vector<int16_t> take(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    auto frame = audio_frame(take, last);
    if (!frame) return base::Result<void>(base::err(frame.error()));
    auto sent = send_message(wsk::Message::Kind::Binary, *frame);
    if (!sent) return base::Result<void>(base::err(sent.error()));
    if (!*sent) return base::Result<void>();
    if (last) final_deadline = wsk::Clock::now() + ctx.timing.final_wait;
    return std::nullopt;
  }

  base::Result<void> open() {
    auto url = net::parse_url(ctx.url);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) return base::err("Volcengine speech request is invalid");
    std::vector<wsk::Header> headers = {
        {"X-Api-Key", ctx.api_key, true},
        {"X-Api-Resource-Id", ctx.resource_id, false},
        {"X-Api-Request-Id", base::crypto::uuid_v4(), false},
        {"X-Api-Sequence", "-1", false},
    };
    for (const auto& h : headers) {
      if (!net::http::is_valid_header_value(h.value)) return base::err("Volcengine speech configuration is invalid");
    }
    if (ctx.hosted) {
      // The account's token goes only to a TLS address, or in the clear to this machine.
      if (url->scheme != "wss" && !is_loopback_host(url->host)) return base::err("Volcengine speech request is invalid");
      headers.erase(headers.begin());
      headers.push_back({"Authorization", "Bearer " + ctx.api_key, true});
    }
    auto c = wsk::Connection::connect(runtime, {ctx.url, std::move(headers), ctx.ca_file, ctx.check_loopback_owner},
                                      wsk::Clock::now() + ctx.timing.connect, [this] { return stopped(); });
    if (!c) {
      switch (c.error().kind) {
        case wsk::ConnectError::Kind::Aborted: return {};
        case wsk::ConnectError::Kind::TimedOut: return base::err("Volcengine speech connection timed out");
        case wsk::ConnectError::Kind::Refused:
          return base::err(rejection_message(c.error().status, c.error().body, ctx.hosted));
        case wsk::ConnectError::Kind::InvalidRequest: return base::err("Volcengine speech request is invalid");
        case wsk::ConnectError::Kind::Failed: break;
      }
      LOG_DEBUG(kTarget, "volcengine: connection failed: {}", c.error().message);
      return base::err("Volcengine speech connection failed");
    }
    conn = std::move(*c);
    return {};
  }

  base::Result<void> run() {
    if (auto r = open(); !r || !conn) return r;
    auto request = full_client_request();
    if (!request) return base::err(request.error());
    auto sent = send_message(wsk::Message::Kind::Binary, *request);
    if (!sent) return base::err(sent.error());
    if (!*sent) return {};
    if (ctx.on_open) ctx.on_open();
    auto next_tick = wsk::Clock::now() + ctx.timing.tick;
    for (;;) {
      if (stopped()) return {};
      auto now = wsk::Clock::now();
      if (final_deadline && now >= *final_deadline) return base::err("Volcengine speech final result timed out");
      std::optional<base::Result<void>> end;
      if (auto r = conn->take()) {
        end = on_received(std::move(*r));
      } else if (auto next = (!input_ended && !final_deadline) ? ctx.audio.try_next() : std::nullopt) {
        end = on_audio(std::move(*next));
      } else if (!final_deadline && now >= next_tick) {
        next_tick += ctx.timing.tick;  // missed ticks follow back to back
        end = on_tick();
      } else {
        runtime.wait_until(final_deadline ? *final_deadline : next_tick);
        continue;
      }
      if (end) return std::move(*end);
    }
  }
};

}  // namespace

base::Result<std::string> gzip_fast(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return base::err("deflate init");
  gz_header header{};
  header.os = 255;
  if (deflateSetHeader(&z, &header) != Z_OK) {
    deflateEnd(&z);
    return base::err("deflate header");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::err("deflate failed");
  out.resize(produced);
  return out;
}

base::Result<std::string> encode_frame(uint8_t type_and_flags, uint8_t serialization_and_compression,
                                       std::string_view payload) {
  auto compressed = gzip_fast(payload);
  if (!compressed) return base::err("Volcengine speech request could not be compressed");
  if (compressed->size() > 0xFFFFFFFFull) return base::err("Volcengine speech request exceeded its limit");
  const auto n = static_cast<uint32_t>(compressed->size());
  std::string out;
  out.reserve(8 + n);
  out += static_cast<char>(0x11);
  out += static_cast<char>(type_and_flags);
  out += static_cast<char>(serialization_and_compression);
  out += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += *compressed;
  return out;
}

base::Result<std::string> full_client_request() {
  std::string text;
  try {
    nlohmann::json j = {
        {"audio", {{"bits", 16}, {"channel", 1}, {"codec", "raw"}, {"format", "pcm"}, {"rate", 16000}}},
        {"request",
         {{"enable_itn", true},
          {"enable_nonstream", true},
          {"enable_punc", true},
          {"model_name", "bigmodel"},
          {"show_utterances", true}}},
        {"user", {{"uid", "orlendo"}}},
    };
    text = j.dump();
  } catch (const nlohmann::json::exception&) {
    return base::err("Volcengine speech request could not be encoded");
  }
  return encode_frame(0x10, 0x11, text);
}

base::Result<std::string> audio_frame(std::span<const int16_t> samples, bool last) {
  std::string pcm(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return encode_frame(last ? 0x22 : 0x20, 0x01, pcm);
}

base::Result<ServerFrame> decode_server_frame(std::string_view m) {
  auto bad = [] { return base::Result<ServerFrame>(base::err(kMalformed)); };
  if (m.size() < 8) return bad();
  const auto b0 = static_cast<uint8_t>(m[0]);
  const auto b1 = static_cast<uint8_t>(m[1]);
  const auto b2 = static_cast<uint8_t>(m[2]);
  if ((b0 >> 4) != 1) return bad();
  const size_t header = static_cast<size_t>(b0 & 0x0F) * 4;
  if (header == 0 || header > m.size()) return bad();
  const uint8_t flags = b1 & 0x0F;
  const uint8_t type = b1 >> 4;
  if (flags & 0x0C) return bad();
  if (type != 0x9 && type != 0xF) return bad();
  size_t at = header;
  ServerFrame frame;
  if (type == 0xF) {
    if (m.size() - at < 4) return bad();
    frame.kind = ServerFrame::Kind::Error;
    frame.error_code = be32(m, at);
    at += 4;
  } else if (flags & 0x1) {
    if (m.size() - at < 4) return bad();
    at += 4;
  }
  if (m.size() - at < 4) return bad();
  const uint32_t size = be32(m, at);
  at += 4;
  if (size > kMaxPayload || at + size != m.size()) return bad();
  if (type == 0xF) return frame;
  if ((b2 >> 4) != 1) return bad();
  std::string_view payload = m.substr(at);
  switch (b2 & 0x0F) {
    case 0: frame.payload = std::string(payload); break;
    case 1: {
      auto plain = gunzip_capped(payload, kMaxPayload);
      if (!plain) return bad();
      frame.payload = std::move(*plain);
      break;
    }
    default: return bad();
  }
  frame.last = (flags & 0x2) != 0;
  return frame;
}

base::Result<ClientFrame> decode_client_frame(std::string_view m) {
  constexpr size_t kMaxRequest = 64 * 1024;
  if (m.size() < 8) return base::err("frame shorter than its header");
  const auto b0 = static_cast<uint8_t>(m[0]);
  const auto b1 = static_cast<uint8_t>(m[1]);
  const auto b2 = static_cast<uint8_t>(m[2]);
  const size_t header = static_cast<size_t>(b0 & 0x0F) * 4;
  if ((b0 >> 4) != 1 || header == 0 || header + 4 > m.size()) return base::err("frame header is invalid");
  ClientFrame frame;
  const uint8_t type = b1 >> 4, flags = b1 & 0x0F;
  if (type == 0x1 && flags == 0 && (b2 >> 4) == 1) {
    frame.kind = ClientFrame::Kind::FullRequest;
  } else if (type == 0x2 && (flags == 0 || flags == 0x2)) {
    frame.kind = ClientFrame::Kind::Audio;
    frame.last = flags == 0x2;
  } else {
    return base::err("frame type is not a request or audio without sequence numbers");
  }
  const uint32_t size = be32(m, header);
  if (size > kMaxPayload || header + 4 + size != m.size()) return base::err("payload size does not fill the frame");
  std::string_view payload = m.substr(header + 4);
  const size_t limit = frame.kind == ClientFrame::Kind::FullRequest ? kMaxRequest : kMaxFrameSamples * 2;
  switch (b2 & 0x0F) {
    case 0: frame.payload = std::string(payload); break;
    case 1: {
      auto plain = gunzip_capped(payload, limit);
      if (!plain) return base::err("payload is not gzip or is over its limit");
      frame.payload = std::move(*plain);
      break;
    }
    default: return base::err("compression is neither none nor gzip");
  }
  if (frame.payload.size() > limit) return base::err("payload is over its limit");
  if (frame.kind == ClientFrame::Kind::Audio && frame.payload.size() % 2 != 0) return base::err("audio is not 16-bit");
  return frame;
}

base::Result<void> check_client_request(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return base::err("the request is not a JSON object");
  auto audio = j.find("audio");
  if (audio == j.end() || !audio->is_object()) return base::err("the request has no audio format");
  auto is = [&](const char* key, int value) {
    auto it = audio->find(key);
    return it != audio->end() && it->is_number_integer() && it->get<int64_t>() == value;
  };
  if (!is("rate", 16000) || !is("bits", 16) || !is("channel", 1)) return base::err("audio must be 16 kHz 16-bit mono");
  return {};
}

std::vector<int16_t> pcm_samples(std::string_view bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i])) |
                                  static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

base::Result<std::string> response_frame(std::string_view json, bool last) {
  return encode_frame(last ? 0x92 : 0x90, 0x11, json);
}

std::string error_frame(uint32_t code, std::string_view text) {
  std::string out{0x11, static_cast<char>(0xF0), 0x10, 0x00};
  for (uint32_t v : {code, static_cast<uint32_t>(text.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  out += text;
  return out;
}

base::Result<ResponseEnvelope> parse_response_envelope(std::string_view payload) {
  auto bad = [] { return base::Result<ResponseEnvelope>(base::err(kInvalidData)); };
  auto root = sj::parse(payload);
  if (!root) return bad();
  auto f = sj::record_fields(*root, {"code", "result"});
  if (!f) return bad();
  ResponseEnvelope env;
  auto code = sj::read_i64(sj::non_null((*f)[0]));
  if (!code) return bad();
  env.code = *code;
  if (const sj::Value* r = sj::non_null((*f)[1])) {
    auto results = read_results(*r);
    if (!results) return bad();
    env.result = std::move(*results);
  }
  return env;
}

base::Result<void> check_response_code(const ResponseEnvelope& envelope) {
  if (!envelope.code) return {};
  const int64_t c = *envelope.code;
  if (c == 0 || c == 1000 || c == 20000000 || c == 20000003) return {};
  return base::err(fmt::format("Volcengine speech recognition failed (code {})", c));
}

std::string rejection_message(uint16_t status, const std::optional<std::string>& body, bool hosted) {
  if (hosted && body && body->size() <= 4096) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("code");
      if (it != j.end() && it->is_string()) {
        const auto& code = it->get_ref<const std::string&>();
        if (code == "UPSTREAM_FAILED") return "语音识别连接失败，请联系管理员检查语音接口、模型和密钥。";
        if (code == "UPSTREAM_COOLDOWN") return "语音连接正在冷却，请稍后重新开启听音。";
        if (code == "SPEECH_UNAVAILABLE") return "服务端语音识别尚未配置或启用，请联系管理员检查语音服务。";
      }
    }
  }
  return fmt::format("Volcengine speech connection rejected (HTTP {})", status);
}

void run_worker(WorkerContext ctx) {
  base::Result<void> outcome;
  auto runtime = wsk::Runtime::create();
  if (!runtime) {
    outcome = base::err("Volcengine speech runtime could not start");
  } else {
    wsk::Runtime* rt = runtime->get();
    ctx.audio.set_waker([rt] { rt->wake(); });
    {
      auto woken = ctx.stop.on_cancel([rt] { rt->wake(); });
      Recognizer recognizer{ctx, *rt, nullptr, {}, false, std::nullopt, std::nullopt, std::nullopt};
      outcome = recognizer.run();
    }
    ctx.audio.set_waker(nullptr);
  }
  if (!outcome && !ctx.stop.is_cancelled()) ctx.on_error(outcome.error());
  ctx.running->store(false);
}

VolcengineProvider::VolcengineProvider(std::string api_key, std::string model, std::string endpoint, bool hosted,
                                       uint8_t source, Timing timing, std::optional<std::string> ca_file)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      hosted_(hosted),
      source_(source),
      timing_(timing),
      ca_file_(std::move(ca_file)) {}

VolcengineProvider::~VolcengineProvider() { stop(); }

base::Result<void> VolcengineProvider::start(SegmentCallback on_segment, ErrorCallback on_error) {
  if (worker_.joinable()) return base::err("Volcengine speech recognition is already running");
  std::string resource = base::text::trim(model_);
  if (resource.empty()) resource = kDurationResource;
  if (resource != kDurationResource && resource != kConcurrentResource) {
    return base::err("Select a supported Volcengine streaming ASR 2.0 resource");
  }
  if (base::text::is_blank(api_key_) || !net::http::is_valid_header_value(api_key_)) {
    return base::err("Volcengine API key is missing or invalid");
  }
  auto [sender, receiver] = audio_queue();
  sender_ = std::move(sender);
  token_ = base::CancellationToken();
  running_ = std::make_shared<std::atomic<bool>>(true);
  auto [done_tx, done_rx] = base::channel<bool>();
  completion_.emplace(std::move(done_rx));

  WorkerContext ctx{endpoint_,         api_key_,      resource, std::move(receiver), running_, std::move(on_segment),
                    std::move(on_error), token_,       source_,  timing_,             ca_file_, hosted_};
  auto thread = base::Thread::spawn(
      [ctx = std::move(ctx), done = std::move(done_tx)]() mutable {
        run_worker(std::move(ctx));
        done.send(true);
      },
      base::kWorkerStack, "volcengine-asr");
  if (!thread) {
    running_->store(false);
    sender_.reset();
    completion_.reset();
    return base::err("Volcengine speech worker could not start");
  }
  worker_ = std::move(*thread);
  return {};
}

bool VolcengineProvider::push_audio(AudioChunk chunk) {
  if (!running_->load() || !sender_) return false;
  return sender_->send(std::move(chunk));
}

void VolcengineProvider::stop() {
  running_->store(false);
  token_.cancel();
  sender_.reset();
  if (!worker_.joinable()) return;
  base::Thread worker = std::move(worker_);
  auto completion = std::move(completion_);
  completion_.reset();
  bool signalled = completion && completion->recv_for(timing_.stop_wait).has_value();
  if (signalled || worker.finished()) {
    worker.join();
  } else {
    worker.detach();
  }
}

}  // namespace nelvo::stt::volcengine
