#include "support/appearance_portal.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nelvo::testing {
namespace {
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
}  // namespace

struct FakeAppearancePortal::Impl {
  GTestDBus* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<uint32_t> scheme{0};
  std::atomic<int> reads{0};
};

namespace {
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
  auto* s = static_cast<FakeAppearancePortal::Impl*>(self);
  const char* ns = nullptr;
  const char* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "no such setting");
    return;
  }
  s->reads++;
  GVariant* value = g_variant_new_uint32(s->scheme.load());
  // The older Read wraps the value once more than ReadOne.
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
}
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) {
  return g_variant_new_uint32(2);
}
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};
}  // namespace

FakeAppearancePortal::FakeAppearancePortal(uint32_t scheme) : impl_(std::make_unique<Impl>()) {
  Impl* s = impl_.get();
  s->scheme = scheme;
  s->bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  // The test bus sets DBUS_SESSION_BUS_ADDRESS and unsets DISPLAY; the windows need the display.
  const char* display = std::getenv("DISPLAY");
  std::string kept = display ? display : "";
  g_test_dbus_up(s->bus);
  if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
  s->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->thread = std::thread([s] {
    g_main_context_push_thread_default(s->context);
    s->connection = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(s->bus),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (s->connection) {
      g_dbus_connection_register_object(s->connection, kPath, s->info->interfaces[0], &kVtable, s, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(s->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lock(s->m);
      s->ready = true;
    }
    s->cv.notify_all();
    g_main_loop_run(s->loop);
    if (s->connection) {
      g_dbus_connection_close_sync(s->connection, nullptr, nullptr);
      g_object_unref(s->connection);
    }
    g_main_context_pop_thread_default(s->context);
  });
  std::unique_lock lock(s->m);
  s->cv.wait(lock, [s] { return s->ready; });
  if (!s->connection) throw std::runtime_error("no private session bus");
}

void FakeAppearancePortal::set_scheme(uint32_t scheme) {
  impl_->scheme = scheme;
  struct Job {
    Impl* s;
    uint32_t scheme;
  };
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        g_dbus_connection_emit_signal(job->s->connection, nullptr, kPath, kInterface, "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(job->scheme)),
                                      nullptr);
        return G_SOURCE_REMOVE;
      },
      new Job{impl_.get(), scheme}, [](gpointer data) { delete static_cast<Job*>(data); });
}

int FakeAppearancePortal::reads() const { return impl_->reads.load(); }

FakeAppearancePortal::~FakeAppearancePortal() {
  Impl* s = impl_.get();
  g_main_context_invoke(
      s->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s->loop);
  s->thread.join();
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->context);
  g_dbus_node_info_unref(s->info);
  // The program's shared session connection lives as long as the process; the
  // bus's own teardown would wait for it.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  g_test_dbus_stop(s->bus);
  static std::vector<GTestDBus*> parked;
  parked.push_back(s->bus);
}

}  // namespace nelvo::testing
