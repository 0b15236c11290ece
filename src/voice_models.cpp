#include "voice_models.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "llm/agents/lookup.hpp"
#include "sherpa_models/download.hpp"

namespace nelvo::voice_models {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "nelvo_lib::voice_models";
constexpr auto kProgressInterval = std::chrono::milliseconds(150);
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

VoiceModelError failed(std::string detail) { return {VoiceModelError::Kind::DownloadFailed, std::move(detail)}; }
VoiceModelError cancelled() { return {VoiceModelError::Kind::Cancelled, ""}; }
VoiceModelError unverified(std::string detail) {
  return {VoiceModelError::Kind::VerificationFailed, std::move(detail)};
}
std::error_code last_error() { return {errno, std::generic_category()}; }

// The temporary file of one transfer: deleted unless it was renamed into place.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  // Closes the descriptor; false when the close reported an error.
  bool close() {
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool kept_ = false;
};

ModelResult<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed(last_error().message()));
    if (n == 0) return std::unexpected(failed("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

VoiceModelError read_failure(const net::http::Error& error, const base::CancellationToken& token) {
  if (token.is_cancelled() || error.kind == net::http::Error::Kind::Cancelled) return cancelled();
  return failed(net::http::error_text(error));
}

WhisperModel whisper_model(std::string id, std::string label, std::string description, uint64_t bytes,
                           std::string sha1) {
  std::string filename = "ggml-" + id + ".bin";
  std::string url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" + filename;
  return {std::move(id), std::move(filename), std::move(label), std::move(description), bytes, std::move(url),
          std::move(sha1)};
}

}  // namespace

// ---------------------------------------------------------------- shared part

OrderedJson serialize_download_progress(const DownloadProgress& progress) {
  OrderedJson j = OrderedJson::object();
  j["model"] = progress.model;
  j["received"] = progress.received;
  j["total"] = progress.total;
  return j;
}

DownloadProgress SharedProgress::snapshot() const {
  std::lock_guard lock(m_);
  return value_;
}

void SharedProgress::set_received(uint64_t received) {
  std::lock_guard lock(m_);
  value_.received = received;
}

OrderedJson serialize_download_error(const DownloadError& error) {
  OrderedJson j = OrderedJson::object();
  j["model"] = error.model;
  j["message"] = error.message;
  return j;
}

std::string error_message(VoiceModelError error) {
  switch (error.kind) {
    case VoiceModelError::Kind::AlreadyActive: return "A voice model download is already active";
    case VoiceModelError::Kind::Unknown: return "Unknown voice model";
    case VoiceModelError::Kind::CannotRemove: return "Cannot remove the selected voice model";
    case VoiceModelError::Kind::Cancelled: return "Download cancelled";
    case VoiceModelError::Kind::DownloadFailed: return "Voice model download failed";
    case VoiceModelError::Kind::VerificationFailed: return "Downloaded model verification failed";
  }
  return "Voice model download failed";
}

std::optional<std::string> event_text(const VoiceModelError& error) {
  switch (error.kind) {
    case VoiceModelError::Kind::AlreadyActive: return "download is already active";
    case VoiceModelError::Kind::Unknown: return "unknown voice model";
    case VoiceModelError::Kind::CannotRemove: return "cannot remove the selected voice model";
    case VoiceModelError::Kind::Cancelled: return std::nullopt;
    case VoiceModelError::Kind::DownloadFailed: return "download failed";
    case VoiceModelError::Kind::VerificationFailed: return "download verification failed";
  }
  return "download failed";
}

ModelResult<> download_failure(std::error_code error) {
  if (!error) return {};
  return std::unexpected(failed(error.message()));
}

std::string to_hex(std::span<const uint8_t> bytes) {
  return base::crypto::hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void delete_leftover_temp(const fs::path& temp) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
}

void AppSlot::set(AppHandle app) {
  std::lock_guard lock(m_);
  app_ = std::move(app);
}

std::optional<AppHandle> AppSlot::get() const {
  std::lock_guard lock(m_);
  return app_;
}

base::Result<void> emit_to_all(const std::optional<AppHandle>& app, std::string_view event, const OrderedJson& payload) {
  if (!app || !app->shell) return {};
  return app->shell->emit_json_text(event, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void forget_finished(std::optional<ActiveDownload>& slot) {
  if (slot && slot->task && slot->task->finished()) slot.reset();
}

void release_if_own(std::optional<ActiveDownload>& slot, const SharedProgress* own) {
  if (slot && slot->progress.get() == own) slot.reset();
}

void cancel_and_wait(std::mutex& cancel_lock, std::mutex& lock, std::optional<ActiveDownload>& slot) {
  std::lock_guard serial(cancel_lock);
  std::optional<base::Task<void>> task;
  std::shared_ptr<SharedProgress> progress;
  {
    std::lock_guard guard(lock);
    if (!slot) return;
    slot->token.cancel();
    task = std::move(slot->task);
    slot->task.reset();
    progress = slot->progress;
  }
  if (task) (void)task->join();
  std::lock_guard guard(lock);
  release_if_own(slot, progress.get());
}

ModelResult<uint64_t> transfer_file(const net::http::Client& client, const FileTransfer& file,
                                    std::mutex& install_lock, const base::CancellationToken& token,
                                    const TransferEvents& events) {
  std::error_code ec;
  fs::create_directories(file.path.parent_path(), ec);
  if (auto r = download_failure(ec); !r) return std::unexpected(r.error());
  fs::path temp = file.path;
  temp += ".tmp";

  net::http::Request request;
  request.url = file.url;
  auto response = client.send(request, token);
  if (!response) return std::unexpected(read_failure(response.error(), token));
  uint16_t status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(failed("HTTP " + std::to_string(status)));

  // Exclusive: a file of that name is never written through (nor a link followed).
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(failed(last_error().message()));
  TempFile out(fd, temp);

  const uint64_t tolerance = (file.expected > kMax / 10 ? kMax : file.expected * 10) / 100;
  const uint64_t upper = saturating_add(file.expected, tolerance);
  const uint64_t lower = file.expected - tolerance;
  base::crypto::Hasher digest(file.digest_kind);
  auto last_event = std::chrono::steady_clock::now() - kProgressInterval;
  uint64_t received = 0;
  while (true) {
    if (token.is_cancelled()) return std::unexpected(cancelled());
    auto chunk = (*response)->read_chunk();
    if (!chunk) return std::unexpected(read_failure(chunk.error(), token));
    if (chunk->empty()) break;
    received = saturating_add(received, chunk->size());
    if (received > upper) return std::unexpected(unverified("the body is larger than expected"));
    if (auto r = write_all(out.fd(), *chunk); !r) return std::unexpected(r.error());
    digest.update(*chunk);
    events.on_chunk(received);
    if (std::chrono::steady_clock::now() - last_event >= kProgressInterval) {
      events.emit();
      // Counted from the end of the emission, so no listener sees two closer together.
      last_event = std::chrono::steady_clock::now();
    }
  }
  response->reset();
  if (::fsync(out.fd()) != 0) return std::unexpected(failed(last_error().message()));
  if (!out.close()) return std::unexpected(failed(last_error().message()));
  std::string hex = digest.finish_hex();
  if (received < lower || received > upper) return std::unexpected(unverified("the size is outside the window"));
  if (hex != file.digest) return std::unexpected(unverified("the digest differs"));

  std::lock_guard install(install_lock);
  if (token.is_cancelled()) return std::unexpected(cancelled());
  events.emit_last(received);
  fs::rename(temp, file.path, ec);
  if (auto r = download_failure(ec); !r) return std::unexpected(r.error());
  out.keep();
  return received;
}

void finish_download(const std::optional<AppHandle>& app, std::string_view error_event, const std::string& model,
                     const ModelResult<>& result) {
  if (result) {
    if (app && app->refresh_voice_status) app->refresh_voice_status();
    return;
  }
  auto text = event_text(result.error());
  if (!text) return;
  LOG_WARN(kLog, "download of {} failed: {}", model, result.error().detail);
  if (app) (void)sherpa_models::download::emit_download_error(*app, error_event, model, *text);
}

// ---------------------------------------------------------------- Whisper store

const std::vector<WhisperModel>& whisper_catalog() {
  // SHA-1 values as the model publisher lists them for its ggml files.
  static const std::vector<WhisperModel> catalog = {
      whisper_model("tiny", "Tiny", "Fastest transcription with the smallest download.", 78643200,
                    "bd577a113a864445d4c299885e0cb97d4ba92b5f"),
      whisper_model("base", "Base", "Balanced speed and accuracy — the everyday pick.", 148897792,
                    "465707469ff3a37a2b9b8d8f89f2f99de7299dac"),
      whisper_model("small", "Small", "Most accurate transcription — the largest download.", 488636416,
                    "55356645c2b361a969dfd0ef2c5a50d530afd8d5"),
  };
  return catalog;
}

const WhisperModel* find_whisper_model(std::string_view name) {
  std::string wanted = base::text::ascii_lower(base::text::trim(name));
  for (const auto& m : whisper_catalog())
    if (m.id == wanted) return &m;
  return nullptr;
}

base::Result<std::string> resolve_model_file(std::string_view name) {
  if (const auto* m = find_whisper_model(name)) return m->filename;
  std::string trimmed = base::text::trim(name);
  for (const auto& m : whisper_catalog())
    if (m.filename == trimmed) return m.filename;
  return base::err("invalid whisper model name: " + std::string(name));
}

fs::path whisper_dir(const fs::path& account_dir) { return account_dir / "models" / "whisper"; }

base::Result<std::shared_ptr<WhisperModels>> init_whisper_models(const fs::path& account_dir) {
  auto store = std::make_shared<WhisperModels>();
  store->home = whisper_dir(account_dir);
  store->root = store->home / "models";
  for (const auto& m : store->catalog) delete_leftover_temp(store->root / (m.filename + ".tmp"));
  net::http::ClientOptions options;
  options.follow_redirects = true;  // the model host redirects every file
  auto client = net::http::Client::create(std::move(options));
  if (!client) return base::err("download HTTP client: " + net::http::error_text(client.error()));
  store->client = *client;
  return store;
}

void clear_finished_download(WhisperModels& store) {
  std::lock_guard lock(store.mutex);
  forget_finished(store.active);
}

ModelResult<> start_download(WhisperModels& store, size_t index) {
  clear_finished_download(store);
  std::lock_guard lock(store.mutex);
  if (store.active) return std::unexpected(VoiceModelError{VoiceModelError::Kind::AlreadyActive, ""});
  const WhisperModel& model = store.catalog.at(index);
  base::CancellationToken token;
  auto progress = std::make_shared<SharedProgress>(DownloadProgress{model.id, 0, model.bytes});
  auto task = base::spawn([model, root = store.root, client = store.client, app = store.app.get(),
                           install_lock = store.install_lock, token, progress] {
    (void)run_download(model, root, *client, app, *install_lock, token, progress);
  });
  store.active = ActiveDownload{token, progress, std::move(task)};
  return {};
}

void cancel_download(WhisperModels& store) { cancel_and_wait(store.cancel_lock, store.mutex, store.active); }

ModelResult<> remove_model(WhisperModels& store, size_t index, std::optional<size_t> selected) {
  {
    std::lock_guard lock(store.mutex);
    store.selected = selected;
  }
  clear_finished_download(store);
  {
    std::lock_guard lock(store.mutex);
    if (store.active) return std::unexpected(VoiceModelError{VoiceModelError::Kind::AlreadyActive, ""});
    if (store.selected == index) return std::unexpected(VoiceModelError{VoiceModelError::Kind::CannotRemove, ""});
  }
  // unlink, not remove: a folder of that name is not a model and stays.
  fs::path file = store.root / store.catalog.at(index).filename;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return download_failure(last_error());
  return {};
}

WhisperStatus collect_whisper_status(WhisperModels& store, const std::optional<fs::path>& side_path) {
  WhisperStatus status;
  {
    std::lock_guard lock(store.mutex);
    forget_finished(store.active);
    if (store.active) status.download = store.active->progress->snapshot();
  }
  status.binary = find_whisper_cli(side_path, store.home);
  for (const auto& m : store.catalog) {
    std::error_code ec;
    bool installed = fs::is_regular_file(fs::status(store.root / m.filename, ec));
    status.models.push_back({m.id, m.filename, installed, m.bytes});
  }
  return status;
}

OrderedJson serialize_whisper_status(const WhisperStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["binary"] = status.binary ? OrderedJson(status.binary->path.string()) : OrderedJson(nullptr);
  OrderedJson binary = OrderedJson::object();
  binary["available"] = status.binary.has_value();
  binary["source"] = status.binary ? OrderedJson(source_name(status.binary->source)) : OrderedJson(nullptr);
  j["binary_status"] = std::move(binary);
  OrderedJson models = OrderedJson::array();
  for (const auto& m : status.models) {
    OrderedJson item = OrderedJson::object();
    item["id"] = m.id;
    item["filename"] = m.filename;
    item["installed"] = m.installed;
    item["bytes"] = m.bytes;
    models.push_back(std::move(item));
  }
  j["models"] = std::move(models);
  j["download"] = status.download ? serialize_download_progress(*status.download) : OrderedJson(nullptr);
  return j;
}

ModelResult<> run_download(const WhisperModel& model, const fs::path& root, const net::http::Client& client,
                           const std::optional<AppHandle>& app, std::mutex& install_lock,
                           const base::CancellationToken& token, const std::shared_ptr<SharedProgress>& progress) {
  FileTransfer file{model.url, root / model.filename, model.sha1, base::crypto::Hasher::Kind::Sha1, model.bytes};
  TransferEvents events{
      [&](uint64_t received) { progress->set_received(received); },
      [&] { emit_progress(app, progress->snapshot()); },
      [&](uint64_t received) { emit_progress(app, {model.id, received, received}); },
  };
  ModelResult<> result;
  if (auto r = transfer_file(client, file, install_lock, token, events); !r) result = std::unexpected(r.error());
  finish_download(app, "whisper:download-error", model.id, result);
  return result;
}

void emit_progress(const std::optional<AppHandle>& app, const DownloadProgress& progress) {
  (void)emit_to_all(app, "whisper:download-progress", serialize_download_progress(progress));
}

}  // namespace nelvo::voice_models
