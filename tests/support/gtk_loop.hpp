#pragma once
// Running GTK's main loop on the test's thread until a condition holds or a
// time limit passes, while other threads do the work under test.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace nelvo::testing {

// Iterates the default main context until `done()` or `limit`; true when done.
inline bool run_gtk_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  // A tick, so conditions set by other threads are seen without an X event.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!expired) g_source_remove(timer);
  return done();
}

}  // namespace nelvo::testing
