#include "tools/mcp/client.hpp"

#include <cstring>
#include <set>

#include "base/crypto.hpp"
#include "base/image.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::tools::mcp {
namespace {

using namespace std::chrono_literals;
using base::json_read::array_member;
using base::json_read::bool_member;
using base::json_read::member;
using base::json_read::object_member;
using base::json_read::string_member;

constexpr const char* kTarget = "nelvo_lib::tools::mcp";
constexpr size_t kStderrKept = 4096;
constexpr int kMaxImageWidth = 1600;
// A server's version text is its own words: only its start reaches the log.
constexpr size_t kLoggedVersion = 16;

std::string line_of(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// "30 s", or "250 ms" below a second.
std::string describe(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// "16 MiB", "64 KiB" or "100 bytes".
std::string size_text(size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::optional<int64_t> id_number(const Json& id) {
  if (id.is_number_unsigned()) return static_cast<int64_t>(id.get<uint64_t>());
  if (id.is_number_integer()) return id.get<int64_t>();
  return std::nullopt;
}

std::string error_message(const Json& error) {
  if (auto text = string_member(error, "message"); text && !text->empty()) return *text;
  if (const Json* code = member(error, "code"); code && code->is_number_integer()) {
    return "error " + std::to_string(code->get<int64_t>());
  }
  return "the server reported an error";
}

// Text blocks joined, the first image as JPEG, a note for what cannot travel.
ToolOutcome outcome_of(const Json& result) {
  ToolOutcome out;
  out.is_error = bool_member(result, "isError").value_or(false);
  std::vector<std::string> texts;
  if (const Json* content = array_member(result, "content")) {
    for (const auto& block : *content) {
      std::string type = string_member(block, "type").value_or("");
      if (type == "text") {
        texts.push_back(string_member(block, "text").value_or(""));
      } else if (type == "image") {
        if (out.image) {
          texts.push_back("[a further image was left out]");
          continue;
        }
        auto data = string_member(block, "data");
        auto bytes = data ? base::crypto::base64_decode(*data) : std::nullopt;
        if (!bytes) {
          texts.push_back("[the image could not be read]");
          continue;
        }
        auto jpeg = base::image::to_jpeg(*bytes, kMaxImageWidth);
        if (jpeg) {
          out.image = std::move(*jpeg);
        } else {
          texts.push_back("[the image could not be converted: " + jpeg.error() + "]");
        }
      } else if (type == "audio") {
        texts.push_back("[audio was left out]");
      } else if (type == "resource") {
        const Json* resource = object_member(block, "resource");
        auto text = resource ? string_member(*resource, "text") : std::nullopt;
        texts.push_back(text ? *text : "[resource " + (resource ? string_member(*resource, "uri").value_or("") : "") + "]");
      } else if (type == "resource_link") {
        texts.push_back("[resource " + string_member(block, "uri").value_or("") + "]");
      }
    }
  }
  const Json* structured = member(result, "structuredContent");
  if (texts.empty() && structured && !structured->is_null()) {
    out.content = structured->dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    for (size_t i = 0; i < texts.size(); ++i) out.content += (i ? "\n" : "") + texts[i];
  }
  return out;
}

}  // namespace

bool supported_protocol(std::string_view version) {
  return version == "2024-11-05" || version == "2025-03-26" || version == "2025-06-18";
}

std::shared_ptr<Client> Client::start(std::string server, const sys::ProcessSpec& spec, const Limits& limits,
                                      const base::CancellationToken& token) {
  std::shared_ptr<Client> c(new Client(std::move(server), limits));
  auto process = sys::Process::spawn(spec);
  if (!process) {
    c->failure_ = c->quoted_name() + " could not be started: " + process.error();
    c->stopped_ = true;
    c->failing_ = true;
    return c;
  }
  c->pid_ = process->pid();
  if (auto in = process->take_stdin()) c->stdin_ = std::move(*in);
  if (auto out = process->take_stdout()) c->stdout_ = std::move(*out);
  if (auto err = process->take_stderr()) c->stderr_pipe_ = std::move(*err);
  c->process_ = std::move(*process);
  Client* raw = c.get();
  c->reader_ = base::spawn_blocking([raw] { raw->read_loop(); });
  c->stderr_reader_ = base::spawn_blocking([raw] { raw->drain_stderr(); });
  c->handshake(token);
  return c;
}

Client::~Client() { stop(); }

std::string Client::quoted_name() const { return "mcp server " + server_; }

void Client::handshake(const base::CancellationToken& token) {
  Json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "orlendo"}, {"version", NELVO_VERSION}}}};
  auto reply = request("initialize", params, limits_.start, token);
  if (!reply) {
    if (reply.error().from_server) {
      fail(quoted_name() + " refused initialize: " + reply.error().text, 0s, quoted_name() + " refused initialize");
    } else {
      fail(reply.error().text, 0s);
    }
    return;
  }
  auto version = string_member(*reply, "protocolVersion");
  if (!version || !supported_protocol(*version)) {
    auto refusal = [&](const std::string& said) {
      return quoted_name() + " speaks protocol version " + said + ", which is not supported";
    };
    if (!version) {
      fail(refusal("(none)"), 0s);
    } else {
      std::string start = base::text::truncate_code_points(*version, kLoggedVersion);
      if (start.size() < version->size()) start += "…";
      fail(refusal("\"" + *version + "\""), 0s, refusal("\"" + start + "\""));
    }
    return;
  }
  notify("notifications/initialized", nullptr);
}

base::Result<std::vector<Tool>> Client::list_tools(base::Duration per_page, const base::CancellationToken& token) {
  std::vector<Tool> tools;
  // A name listed again (on a later page or the same one) would be offered
  // twice under one wire name: the first listing wins.
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> cursor;
  for (size_t page = 0;; ++page) {
    if (page == limits_.max_pages) {
      return base::err(quoted_name() + " lists more than " + std::to_string(limits_.max_pages) + " pages of tools");
    }
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto reply = request("tools/list", params, per_page, token);
    if (!reply) {
      if (!reply.error().from_server) return base::err(reply.error().text);
      return base::err(quoted_name() + " refused tools/list: " + reply.error().text);
    }
    if (const Json* list = array_member(*reply, "tools")) {
      for (const auto& t : *list) {
        auto name = string_member(t, "name");
        if (!name || name->empty() || !seen.insert(*name).second) continue;
        const Json* schema = object_member(t, "inputSchema");
        tools.push_back({*name, string_member(t, "description").value_or(""),
                         schema ? *schema : Json{{"type", "object"}, {"properties", Json::object()}}});
      }
    }
    cursor = string_member(*reply, "nextCursor");
    if (!cursor || cursor->empty()) return tools;
  }
}

ToolOutcome Client::call_tool(const std::string& tool, const Json& arguments, const base::CancellationToken& token) {
  Json params = {{"name", tool}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  auto reply = request("tools/call", params, limits_.call, token);
  if (!reply) return ToolOutcome::error(reply.error().text);
  return outcome_of(*reply);
}

Reply Client::request(const std::string& method, const Json& params, base::Duration timeout,
                      const base::CancellationToken& token) {
  auto ours = [](std::string text) -> Reply { return std::unexpected(RequestError{std::move(text), false}); };
  const std::string cancelled = "the request was cancelled";
  auto [tx, rx] = base::channel<Reply>(1);
  int64_t id = 0;
  {
    std::lock_guard lock(m_);
    if (failure_) return ours(*failure_);
    // Nothing goes out for a caller that gave up already.
    if (token.is_cancelled()) return ours(cancelled);
    id = next_id_++;
    pending_.emplace(id, std::move(tx));
  }
  // One token for the write and the wait: the caller's or the stop.
  base::CancellationToken op = leaving_.child();
  auto on_caller = token.on_cancel([op] { op.cancel(); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto forget = [&]() -> std::optional<std::string> {
    std::lock_guard lock(m_);
    pending_.erase(id);
    return failure_;
  };

  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (auto written = write_line(line_of(message), op, timeout); !written) {
    // Part of the line may be out, and the next line would run into it: the
    // session cannot go on. The request was never sent, so nothing is cancelled.
    fail(quoted_name() + " stopped reading its input: " + written.error(), 0s);
    auto failed = forget();
    if (token.is_cancelled()) return ours(cancelled);
    return ours(failed.value_or(quoted_name() + " was stopped"));
  }
  if (auto reply = rx.recv_for(deadline - std::chrono::steady_clock::now(), op)) return std::move(*reply);
  if (auto failed = forget()) return ours(*failed);
  // The server may still be working on it: tell it to stop (never for initialize).
  const bool by_caller = token.is_cancelled();
  if (method != "initialize") {
    notify("notifications/cancelled", {{"requestId", id}, {"reason", by_caller ? "cancelled" : "timed out"}});
  }
  if (by_caller) return ours(cancelled);
  return ours(quoted_name() + " did not answer " + method + " within " + describe(timeout));
}

void Client::notify(const std::string& method, const Json& params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  (void)write_line(line_of(message), leaving_, limits_.stop);
}

base::Result<void> Client::write_line(const std::string& line, const base::CancellationToken& token,
                                      std::optional<base::Duration> timeout) {
  std::lock_guard lock(write_m_);
  if (!stdin_.is_open()) return base::err("its input is closed");
  return stdin_.write_all(line, token, timeout);
}

void Client::read_loop() {
  std::string pending;
  size_t scanned = 0;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto r = stdout_.read(chunk, stop_);
    if (!r) {
      fail(quoted_name() + ": reading its output failed: " + r.error(), 0s);
      return;
    }
    if (r->state != sys::IoState::Ok) return;
    if (r->bytes == 0) break;
    pending.append(chunk.data(), r->bytes);
    size_t start = 0;
    while (const void* nl = std::memchr(pending.data() + scanned, '\n', pending.size() - scanned)) {
      size_t end = static_cast<const char*>(nl) - pending.data();
      if (end - start > limits_.max_line) break;
      handle_line(std::string_view(pending).substr(start, end - start));
      if (failure()) return;
      start = scanned = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() > limits_.max_line) {
      fail(quoted_name() + " wrote a line longer than " + size_text(limits_.max_line), 0s);
      return;
    }
  }
  if (!base::text::is_blank(pending)) handle_line(pending);
  std::optional<sys::ExitStatus> status;
  {
    std::lock_guard lock(process_m_);
    if (auto ended = process_->end_group(limits_.stop)) status = *ended;
  }
  fail(quoted_name() + " exited" + (status ? " (" + sys::describe(*status) + ")" : ""), 0s);
}

void Client::drain_stderr() {
  std::vector<char> chunk(4096);
  for (;;) {
    auto r = stderr_pipe_.read(chunk, stop_);
    if (!r || r->state != sys::IoState::Ok || r->bytes == 0) return;
    std::lock_guard lock(m_);
    stderr_.append(chunk.data(), r->bytes);
    if (stderr_.size() > kStderrKept) stderr_.erase(0, stderr_.size() - kStderrKept);
  }
}

void Client::handle_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (base::text::is_blank(line)) return;
  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded() || !(message.is_object() || message.is_array())) {
    fail(quoted_name() + " wrote a line that is not JSON-RPC", 0s);
    return;
  }
  if (message.is_array()) {
    for (const auto& m : message) handle_message(m);
  } else {
    handle_message(message);
  }
}

void Client::handle_message(const Json& message) {
  if (!message.is_object()) {
    fail(quoted_name() + " wrote a line that is not JSON-RPC", 0s);
    return;
  }
  const Json* id = member(message, "id");
  if (auto method = string_member(message, "method")) {
    if (id && !id->is_null()) {
      // Requests of the server: ping is answered, nothing else is offered.
      Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
      if (*method == "ping") {
        reply["result"] = Json::object();
      } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      (void)write_line(line_of(reply), leaving_, limits_.stop);
    } else if (*method == "notifications/tools/list_changed") {
      tools_changed_ = true;
    }
    return;
  }
  const Json* result = member(message, "result");
  const Json* error = member(message, "error");
  if (!id || (!result && !error)) {
    fail(quoted_name() + " wrote a line that is not JSON-RPC", 0s);
    return;
  }
  auto number = id_number(*id);
  if (!number) return;
  std::optional<base::Sender<Reply>> waiting;
  {
    std::lock_guard lock(m_);
    if (auto it = pending_.find(*number); it != pending_.end()) {
      waiting = std::move(it->second);
      pending_.erase(it);
    }
  }
  // A late reply to a request that gave up already is dropped.
  if (!waiting) return;
  if (error && !error->is_null()) {
    waiting->try_send(std::unexpected(RequestError{error_message(*error), true}));
  } else {
    waiting->try_send(result ? *result : Json(nullptr));
  }
}

void Client::fail(std::string why, base::Duration grace, std::string_view logged) {
  if (failing_.exchange(true)) return;
  // The group goes first, so a session that reads as failed has no process.
  // Both pipes end with it and the readers finish what was written.
  {
    std::lock_guard lock(process_m_);
    if (process_) (void)process_->end_group(grace);
  }
  std::map<int64_t, base::Sender<Reply>> waiting;
  {
    std::lock_guard lock(m_);
    if (!failure_) failure_ = why;
    why = *failure_;
    waiting.swap(pending_);
  }
  LOG_WARN(kTarget, "{}", logged.empty() ? std::string_view(why) : logged);
  for (auto& [id, tx] : waiting) tx.try_send(std::unexpected(RequestError{why, false}));
}

std::optional<std::string> Client::failure() const {
  std::lock_guard lock(m_);
  return failure_;
}

std::string Client::stderr_tail() const {
  std::lock_guard lock(m_);
  return base::text::decode_lossy(stderr_);
}

void Client::stop() {
  if (stopped_.exchange(true)) return;
  failing_ = true;
  // Recorded before the requests wake: one that the stop ends says so, and
  // sends no cancellation to a server that is going away.
  {
    std::lock_guard lock(m_);
    if (!failure_) failure_ = quoted_name() + " was stopped";
  }
  // Every write and wait gives up, a write to a server that reads nothing too.
  leaving_.cancel();
  {
    std::lock_guard lock(write_m_);
    stdin_.close();
  }
  // The end of its input first, then SIGTERM, then SIGKILL: a server that
  // fronts something else (a container) gets to stop it.
  {
    std::lock_guard lock(process_m_);
    if (process_) (void)process_->end_group(limits_.stop, limits_.stop);
  }
  // The pipes end with the group; a member that escaped it and holds them
  // open gets the stop limit, then the reads are cancelled.
  for (auto* task : {&reader_, &stderr_reader_}) {
    if (task->valid() && task->join_for(limits_.stop)) *task = {};
  }
  stop_.cancel();
  for (auto* task : {&reader_, &stderr_reader_}) {
    if (task->valid()) (void)task->join();
  }
}

}  // namespace nelvo::tools::mcp
