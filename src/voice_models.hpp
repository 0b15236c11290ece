#pragma once
// Local speech-model files. The first half is what the Whisper and the Sherpa
// store share: progress and error records, the one download slot of a store,
// and the verified transfer of one file. The second half is the Whisper store:
// its catalogue, folders, the whisper-cli lookup and its downloads.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "net/http.hpp"
#include "shell/shell.hpp"
#include "stt/whisper_files.hpp"

namespace nelvo::voice_models {

// Records whose keys keep their declared order (replies and event payloads).
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------- shared part

struct DownloadProgress {
  std::string model;  // catalogue id
  uint64_t received = 0;
  uint64_t total = 0;
};
// {"model", "received", "total"}: the progress events' payload and a status's "download".
OrderedJson serialize_download_progress(const DownloadProgress& progress);

// The progress of one active download, shared by its store's slot (status
// replies copy it) and its task (which updates `received`).
class SharedProgress {
 public:
  explicit SharedProgress(DownloadProgress initial) : value_(std::move(initial)) {}
  DownloadProgress snapshot() const;
  void set_received(uint64_t received);

 private:
  mutable std::mutex m_;
  DownloadProgress value_;
};

// Payload of the download-error events: {"model", "message"}.
struct DownloadError {
  std::string model;
  std::string message;
};
OrderedJson serialize_download_error(const DownloadError& error);

struct VoiceModelError {
  enum class Kind { AlreadyActive, Unknown, CannotRemove, Cancelled, DownloadFailed, VerificationFailed };
  Kind kind = Kind::DownloadFailed;
  // The name that matched nothing, or what failed ("HTTP 404", a file error).
  // Never shown to the user; downloads log it.
  std::string detail;
};
template <class T = void>
using ModelResult = std::expected<T, VoiceModelError>;

// The text a command answers with ("Voice model download failed", ...).
std::string error_message(VoiceModelError error);
// The "message" of a download-error event; nothing for Cancelled, which sends no event.
std::optional<std::string> event_text(const VoiceModelError& error);
// Success for an empty error code, else DownloadFailed carrying its text.
ModelResult<> download_failure(std::error_code error);
// Two lowercase hexadecimal digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

using stt::whisper::is_file;
// Deletes a temporary file left by an earlier run when it is a regular file;
// failures are ignored (the next download of that file then fails).
void delete_leftover_temp(const std::filesystem::path& temp);

// What download tasks use of the running application; setup hands one to each store.
struct AppHandle {
  shell::Shell* shell = nullptr;  // events go to every window
  // Re-evaluates the speech setup (listening and dictation readiness).
  std::function<void()> refresh_voice_status;
};

// A store's application handle behind its own lock; empty until setup sets it.
class AppSlot {
 public:
  void set(AppHandle app);
  std::optional<AppHandle> get() const;

 private:
  mutable std::mutex m_;
  std::optional<AppHandle> app_;
};

// Sends a record to every window; nothing without a handle. Callers ignore failures.
base::Result<void> emit_to_all(const std::optional<AppHandle>& app, std::string_view event, const OrderedJson& payload);

// The one download a store may run.
struct ActiveDownload {
  base::CancellationToken token;
  std::shared_ptr<SharedProgress> progress;
  // Taken out by a cancel that waits for the task; until that cancel has
  // finished the download still counts as active.
  std::optional<base::Task<void>> task;
};

// Under the store's lock: empties a slot whose task has ended. Ending never
// cancels anything; only a store's cancel command does.
void forget_finished(std::optional<ActiveDownload>& slot);
// Under the store's lock: empties the slot when it still holds the download
// whose progress record is `own` (a newer download is left alone).
void release_if_own(std::optional<ActiveDownload>& slot, const SharedProgress* own);
// Cancels the slot's download and waits for its task without holding `lock`;
// then empties the slot if it still holds that download. `cancel_lock` makes
// concurrent cancels run one after the other.
void cancel_and_wait(std::mutex& cancel_lock, std::mutex& lock, std::optional<ActiveDownload>& slot);

// One catalogue file to fetch.
struct FileTransfer {
  std::string url;
  std::filesystem::path path;  // the final name; written first as path + ".tmp"
  std::string digest;          // lowercase hexadecimal, compared exactly
  base::crypto::Hasher::Kind digest_kind = base::crypto::Hasher::Kind::Sha256;
  uint64_t expected = 0;       // accepted within ±10 %
};

struct TransferEvents {
  // After every chunk, with the file's bytes so far.
  std::function<void(uint64_t received)> on_chunk;
  // A progress event (at once for the first chunk, then at most every 150 ms).
  std::function<void()> emit;
  // The event sent under the install lock right before the file is renamed into place.
  std::function<void(uint64_t received)> emit_last;
};

// Fetches one file into its ".tmp" sibling (created exclusively), computing the
// digest on the way; a body beyond 110 % of the expected size stops at once.
// A verified file replaces the final name under `install_lock`; any failure
// after the temporary file exists deletes it, and the final file is untouched.
// Returns the bytes received.
ModelResult<uint64_t> transfer_file(const net::http::Client& client, const FileTransfer& file,
                                    std::mutex& install_lock, const base::CancellationToken& token,
                                    const TransferEvents& events);

// The end of a download task: a success refreshes the speech readiness, a
// failure other than a cancel is logged and sent as `error_event`.
void finish_download(const std::optional<AppHandle>& app, std::string_view error_event, const std::string& model,
                     const ModelResult<>& result);

// ---------------------------------------------------------------- Whisper store

struct WhisperModel {
  std::string id;
  std::string filename;
  std::string label;
  std::string description;
  uint64_t bytes = 0;  // expected size
  std::string url;
  std::string sha1;  // 40 lowercase hexadecimal digits
};

// tiny, base, small; a model's position is its index.
const std::vector<WhisperModel>& whisper_catalog();

// "tiny", "base" or "small", trimmed, ASCII case ignored.
const WhisperModel* find_whisper_model(std::string_view name);
// The catalogue file for a configured model: its id, else its exact file name
// (trimmed); otherwise "invalid whisper model name: " and the name as given.
base::Result<std::string> resolve_model_file(std::string_view name);

// <account>/models/whisper; its "models" folder is the store's root and its
// "bin" folder may hold the user's own whisper-cli.
std::filesystem::path whisper_dir(const std::filesystem::path& account_dir);

using stt::whisper::find_whisper_cli;
using stt::whisper::installed_models;
using stt::whisper::source_name;
using stt::whisper::WhisperCli;
using stt::whisper::WhisperCliSource;

struct WhisperModels {
  std::filesystem::path home;
  std::filesystem::path root;
  std::shared_ptr<const net::http::Client> client;
  std::shared_ptr<std::mutex> install_lock = std::make_shared<std::mutex>();
  // The store's copy of the catalogue (tests point its addresses at loopback servers).
  std::vector<WhisperModel> catalog = whisper_catalog();
  std::mutex mutex;  // guards `active` and `selected`
  std::optional<ActiveDownload> active;
  std::optional<size_t> selected;
  AppSlot app;
  std::mutex cancel_lock;
};

// Builds the store for an account: deletes left-over ".tmp" files of the
// catalogue (the root itself is not created) and builds the download client.
base::Result<std::shared_ptr<WhisperModels>> init_whisper_models(const std::filesystem::path& account_dir);

void clear_finished_download(WhisperModels& store);
// Starts the download of the catalogue entry at `index`; AlreadyActive while the slot is occupied.
ModelResult<> start_download(WhisperModels& store, size_t index);
// Cancels the active download and waits for its task.
void cancel_download(WhisperModels& store);
// Deletes the model file at `index` unless a download is active or it is the
// selected model; a missing file counts as removed.
ModelResult<> remove_model(WhisperModels& store, size_t index, std::optional<size_t> selected);

struct WhisperModelStatus {
  std::string id;
  std::string filename;
  bool installed = false;
  uint64_t bytes = 0;
};
struct WhisperStatus {
  std::optional<WhisperCli> binary;
  std::vector<WhisperModelStatus> models;
  std::optional<DownloadProgress> download;
};
WhisperStatus collect_whisper_status(WhisperModels& store, const std::optional<std::filesystem::path>& side_path);
OrderedJson serialize_whisper_status(const WhisperStatus& status);

// The download task of one model; it never touches the store's slot.
ModelResult<> run_download(const WhisperModel& model, const std::filesystem::path& root,
                           const net::http::Client& client, const std::optional<AppHandle>& app,
                           std::mutex& install_lock, const base::CancellationToken& token,
                           const std::shared_ptr<SharedProgress>& progress);
// "whisper:download-progress" to every window; nothing without a handle.
void emit_progress(const std::optional<AppHandle>& app, const DownloadProgress& progress);

// ---------------------------------------------------------------- voice enrolment

// A recording of the user's voice for a voiceprint. Nothing in this program
// records one: the slot stays empty, but the voiceprint commands handle a filled one.
struct VoiceEnrolment {
  struct Samples {
    std::mutex m;
    std::vector<int16_t> values;  // 16 kHz mono
  };
  struct RecorderError {
    std::mutex m;
    std::optional<std::string> text;
  };
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Samples> samples = std::make_shared<Samples>();
  std::shared_ptr<RecorderError> error = std::make_shared<RecorderError>();
  std::thread thread;
};

struct EnrolmentSlot {
  std::mutex lock;
  std::optional<VoiceEnrolment> recording;
};

}  // namespace nelvo::voice_models
