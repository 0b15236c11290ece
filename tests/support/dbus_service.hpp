#pragma once
// A private session bus for a test, and a service on it served from a thread
// of its own (own main context and connection), so the test's thread may
// block in a client call while the service answers.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nelvo::testing {

// A dbus-daemon of the test's own; DBUS_SESSION_BUS_ADDRESS points at it while
// this lives.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  std::string address() const;

 private:
  GTestDBus* bus_;
};

class DBusService {
 public:
  // Both run on the service thread.
  using MethodHandler =
      std::function<void(const char* iface, const char* method, GVariant* params, GDBusMethodInvocation* inv)>;
  using PropertyHandler = std::function<GVariant*(const char* iface, const char* property)>;
  // One exported object: its path and the name of an interface of the XML.
  struct Object {
    const char* path;
    const char* interface;
  };

  // Connects to `address`, exports `objects` and takes the bus name `name`
  // before returning; throws when the bus cannot be reached.
  DBusService(const std::string& address, const char* name, const char* xml, std::vector<Object> objects,
              MethodHandler on_method, PropertyHandler on_property);
  // Unexports, gives the name back and ends the thread.
  ~DBusService();
  DBusService(const DBusService&) = delete;
  DBusService& operator=(const DBusService&) = delete;

  // The service's connection, also usable for blocking client calls from
  // another thread.
  GDBusConnection* connection() const { return connection_; }
  // Sends the signal from the service thread, after any reply already sent.
  void emit(const char* path, const char* iface, const char* signal, GVariant* params);

 private:
  static void on_method_call(GDBusConnection*, const char*, const char*, const char* iface, const char* method,
                             GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* iface,
                                   const char* property, GError**, gpointer self);

  MethodHandler on_method_;
  PropertyHandler on_property_;
  GDBusNodeInfo* info_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace nelvo::testing
