#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sys/message_box.hpp"

namespace nelvo::sys {
namespace {

struct DialogJob {
  std::string title;
  std::string text;
  MessageIcon icon;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

void run_dialog(DialogJob& job) {
  GtkMessageType type = job.icon == MessageIcon::Error   ? GTK_MESSAGE_ERROR
                        : job.icon == MessageIcon::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", job.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), job.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

class LinuxMessageBox : public MessageBox {
 public:
  void show(const std::string& title, const std::string& text, MessageIcon icon) override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
      return;
    }
    DialogJob job{title, text, icon, {}, {}, false};
    GMainContext* ctx = g_main_context_default();
    // GTK belongs to the thread that owns the main context (the shell holds it
    // from its creation on, also before its loop runs): from any other thread,
    // hand the dialog to that thread and wait.
    bool acquired = !g_main_context_is_owner(ctx) && g_main_context_acquire(ctx);
    if (!acquired && !g_main_context_is_owner(ctx)) {
      g_main_context_invoke(
          ctx,
          [](gpointer p) -> gboolean {
            auto* j = static_cast<DialogJob*>(p);
            run_dialog(*j);
            std::lock_guard lock(j->m);
            j->done = true;
            j->cv.notify_all();
            return G_SOURCE_REMOVE;
          },
          &job);
      std::unique_lock lock(job.m);
      job.cv.wait(lock, [&] { return job.done; });
      return;
    }
    run_dialog(job);
    if (acquired) g_main_context_release(ctx);
  }
};

}  // namespace

MessageBox& system_message_box() {
  static LinuxMessageBox box;
  return box;
}

}  // namespace nelvo::sys
