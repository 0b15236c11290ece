#include "support/dbus_service.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace nelvo::testing {

PrivateSessionBus::PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
  // Bringing the bus up unsets DISPLAY; the test's windows still need it.
  const char* display = std::getenv("DISPLAY");
  std::string kept = display ? display : "";
  g_test_dbus_up(bus_);
  if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The program's shared session connection (GTK's, libsecret's) lives as
  // long as the process: losing the bus must not end the process, and the
  // bus's own teardown would wait for that connection to go, so the stopped
  // bus object is kept rather than freed.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  g_test_dbus_stop(bus_);
  static std::vector<GTestDBus*> parked;
  parked.push_back(bus_);
}

std::string PrivateSessionBus::address() const { return g_test_dbus_get_bus_address(bus_); }

DBusService::DBusService(const std::string& address, const char* name, const char* xml, std::vector<Object> objects,
                         MethodHandler on_method, PropertyHandler on_property)
    : on_method_(std::move(on_method)),
      on_property_(std::move(on_property)),
      info_(g_dbus_node_info_new_for_xml(xml, nullptr)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
  if (!info_) {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::invalid_argument("bad introspection XML");
  }
  std::promise<std::string> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, address, name, objects = std::move(objects), ready = std::move(ready)]() mutable {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      ready.set_value(error ? error->message : "no connection");
      if (error) g_error_free(error);
      g_main_context_pop_thread_default(context_);
      return;
    }
    static const GDBusInterfaceVTable kVtable = {on_method_call, on_get_property, nullptr, {}};
    std::vector<guint> ids;
    for (const auto& o : objects) {
      GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(info_, o.interface);
      guint id = iface ? g_dbus_connection_register_object(connection_, o.path, iface, &kVtable, this, nullptr, nullptr)
                       : 0;
      if (id) ids.push_back(id);
    }
    // Calls on the bus daemon itself; each waits for its answer.
    auto bus_call = [this](const char* method, GVariant* params) -> guint32 {
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, params, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      return reply;
    };
    std::string failed;
    if (ids.size() != objects.size()) failed = "an object could not be exported";
    // 1: the primary owner of the name.
    else if (bus_call("RequestName", g_variant_new("(su)", name, 0u)) != 1) failed = std::string("no name ") + name;
    ready.set_value(failed);
    if (failed.empty()) {
      g_main_loop_run(loop_);
      bus_call("ReleaseName", g_variant_new("(s)", name));
    }
    for (guint id : ids) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    g_main_context_pop_thread_default(context_);
  });
  std::string failed = started.get();
  if (!failed.empty()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
    throw std::runtime_error("private session bus: " + failed);
  }
}

DBusService::~DBusService() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_dbus_node_info_unref(info_);
}

void DBusService::emit(const char* path, const char* iface, const char* signal, GVariant* params) {
  struct Job {
    DBusService* self;
    std::string path, iface, signal;
    GVariant* params;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        g_dbus_connection_emit_signal(job->self->connection_, nullptr, job->path.c_str(), job->iface.c_str(),
                                      job->signal.c_str(), job->params, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Job{this, path, iface, signal, params ? g_variant_ref_sink(params) : nullptr},
      [](gpointer data) {
        auto* job = static_cast<Job*>(data);
        if (job->params) g_variant_unref(job->params);
        delete job;
      });
}

void DBusService::on_method_call(GDBusConnection*, const char*, const char*, const char* iface, const char* method,
                                 GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  static_cast<DBusService*>(self)->on_method_(iface, method, params, inv);
}

GVariant* DBusService::on_get_property(GDBusConnection*, const char*, const char*, const char* iface,
                                       const char* property, GError**, gpointer self) {
  return static_cast<DBusService*>(self)->on_property_(iface, property);
}

}  // namespace nelvo::testing
