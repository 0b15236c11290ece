#include "support/status_watcher.hpp"

#include <condition_variable>
#include <mutex>

#include "support/dbus_service.hpp"

namespace nelvo::testing {
namespace {

constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

nlohmann::json variant_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return bool(g_variant_get_boolean(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_container(v)) {
    nlohmann::json out = nlohmann::json::array();
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant* child = g_variant_get_child_value(v, i);
      GVariant* inner = g_variant_is_of_type(child, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(child) : nullptr;
      out.push_back(variant_json(inner ? inner : child));
      if (inner) g_variant_unref(inner);
      g_variant_unref(child);
    }
    return out;
  }
  return nullptr;
}

// One (ia{sv}av) node of the layout.
nlohmann::json layout_json(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  nlohmann::json out = nlohmann::json::object();
  GVariantIter it;
  const char* key;
  GVariant* value;
  g_variant_iter_init(&it, props);
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    out[key] = variant_json(value);
    g_variant_unref(value);
  }
  out["children"] = nlohmann::json::array();
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out["children"].push_back(layout_json(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

struct StatusNotifierWatcher::Impl {
  Impl()
      : service(bus.address(), "org.kde.StatusNotifierWatcher", kXml,
                {{"/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"}},
                [this](const char*, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
                  call(method, params, inv);
                },
                [this](const char*, const char* name) { return property(name); }) {}

  void call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(m);
      // An object path on the caller's connection, or a bus name with the usual path.
      if (service[0] == '/') {
        item_bus = g_dbus_method_invocation_get_sender(inv);
        item_path = service;
      } else {
        item_bus = service;
        item_path = "/StatusNotifierItem";
      }
      cv.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  GVariant* property(const char* name) {
    std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(true);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    if (p == "RegisteredStatusNotifierItems") {
      std::lock_guard lock(m);
      const char* items[] = {item_bus.c_str(), nullptr};
      return g_variant_new_strv(items, item_bus.empty() ? 0 : 1);
    }
    return nullptr;
  }

  std::mutex m;
  std::condition_variable cv;
  std::string item_bus, item_path;
  PrivateSessionBus bus;
  DBusService service;
};

StatusNotifierWatcher::StatusNotifierWatcher() : impl_(std::make_unique<Impl>()) {}

StatusNotifierWatcher::~StatusNotifierWatcher() = default;

bool StatusNotifierWatcher::wait_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->item_bus.empty(); });
}

base::Result<nlohmann::json> StatusNotifierWatcher::menu_layout() {
  std::string bus, path;
  {
    std::lock_guard lock(impl_->m);
    bus = impl_->item_bus;
    path = impl_->item_path;
  }
  if (bus.empty()) return base::err("no item registered");
  GError* error = nullptr;
  GVariant* menu = g_dbus_connection_call_sync(impl_->service.connection(), bus.c_str(), path.c_str(),
                                               "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!menu) {
    std::string text = error ? error->message : "no menu";
    if (error) g_error_free(error);
    return base::err(text);
  }
  GVariant* boxed = g_variant_get_child_value(menu, 0);
  GVariant* menu_path = g_variant_get_variant(boxed);
  std::string object = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  g_variant_unref(boxed);
  g_variant_unref(menu);
  const char* none[] = {nullptr};
  GVariant* layout = g_dbus_connection_call_sync(
      impl_->service.connection(), bus.c_str(), object.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (!layout) {
    std::string text = error ? error->message : "no layout";
    if (error) g_error_free(error);
    return base::err(text);
  }
  GVariant* root = g_variant_get_child_value(layout, 1);
  auto out = layout_json(root);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

}  // namespace nelvo::testing
