#include "sys/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace nelvo::sys {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

// One request; shared with the main-loop callbacks, which may come after the
// caller gave up.
struct Job {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::optional<std::string>> result = std::nullopt;
  std::string text;  // to write

  void finish(base::Result<std::optional<std::string>> r) {
    std::lock_guard lock(m);
    if (done) return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<Job>> job(static_cast<std::shared_ptr<Job>*>(data));
  (*job)->finish(text ? std::optional<std::string>(text) : std::nullopt);
}

GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

gboolean start_read(gpointer data) {
  auto* job = static_cast<std::shared_ptr<Job>*>(data);
  GtkClipboard* cb = clipboard();
  if (!cb) {
    (*job)->finish(base::err("no display is open"));
    delete job;
    return G_SOURCE_REMOVE;
  }
  gtk_clipboard_request_text(cb, on_text, job);
  return G_SOURCE_REMOVE;
}

gboolean start_write(gpointer data) {
  std::unique_ptr<std::shared_ptr<Job>> job(static_cast<std::shared_ptr<Job>*>(data));
  GtkClipboard* cb = clipboard();
  if (!cb) {
    (*job)->finish(base::err("no display is open"));
    return G_SOURCE_REMOVE;
  }
  gtk_clipboard_set_text(cb, (*job)->text.data(), static_cast<gint>((*job)->text.size()));
  // Other programs may keep it after we leave, when a clipboard manager runs.
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  (*job)->finish(std::nullopt);
  return G_SOURCE_REMOVE;
}

// Hands `start` to the thread of the GTK main loop and waits for the job.
base::Result<std::optional<std::string>> run_on_gtk(GSourceFunc start, std::shared_ptr<Job> job) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) {
    return base::err("the clipboard cannot be used from the main loop's own thread");
  }
  g_main_context_invoke(ctx, start, new std::shared_ptr<Job>(job));
  std::unique_lock lock(job->m);
  if (!job->cv.wait_for(lock, kWait, [&] { return job->done; })) {
    return base::err("the clipboard did not answer within 5 s");
  }
  return job->result;
}

class GtkClipboardService final : public Clipboard {
 public:
  base::Result<std::optional<std::string>> read_text() override {
    return run_on_gtk(start_read, std::make_shared<Job>());
  }
  base::Result<void> write_text(const std::string& text) override {
    auto job = std::make_shared<Job>();
    job->text = text;
    auto r = run_on_gtk(start_write, job);
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

}  // namespace

Clipboard& system_clipboard() {
  static GtkClipboardService clipboard;
  return clipboard;
}

}  // namespace nelvo::sys
