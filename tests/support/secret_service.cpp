#include "support/secret_service.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>

#include "support/dbus_service.hpp"

namespace nelvo::testing {
namespace {

constexpr const char* kXml = R"XML(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
    <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)XML";

constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSession = "/org/freedesktop/secrets/session/1";
constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/1";
constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";

std::map<std::string, std::string> read_attributes(GVariant* dict) {
  std::map<std::string, std::string> out;
  GVariantIter it;
  const char* k;
  const char* v;
  g_variant_iter_init(&it, dict);
  while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out[k] = v;
  return out;
}

}  // namespace

struct FakeSecretService::Impl {
  explicit Impl(bool with_service) {
    if (!with_service) return;
    service.emplace(bus.address(), "org.freedesktop.secrets", kXml,
                    std::vector<DBusService::Object>{
                        {"/org/freedesktop/secrets", "org.freedesktop.Secret.Service"},
                        {kCollection, "org.freedesktop.Secret.Collection"},
                        {"/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection"},
                        {kPrompt, "org.freedesktop.Secret.Prompt"},
                    },
                    [this](const char* iface, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
                      call(iface, method, params, inv);
                    },
                    [this](const char*, const char* name) { return property(name); });
  }

  mutable std::mutex m;
  bool locked = false;
  std::vector<Item> items;
  PrivateSessionBus bus;
  std::optional<DBusService> service;

  std::string item_path(size_t i) const { return std::string(kCollection) + "/" + std::to_string(i + 1); }

  std::vector<std::string> matching(const std::map<std::string, std::string>& wanted) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < items.size(); ++i) {
      bool all = true;
      for (const auto& [k, v] : wanted) {
        auto f = items[i].attributes.find(k);
        all = all && f != items[i].attributes.end() && f->second == v;
      }
      if (all) out.push_back(item_path(i));
    }
    return out;
  }

  static GVariant* paths(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (const auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
    return g_variant_builder_end(&b);
  }

  static GVariant* bytes(const std::string& s) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
  }

  void call(const char* iface, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::lock_guard lock(m);
    std::string name = method;
    if (name == "OpenSession") {
      const char* algorithm;
      GVariant* input;
      g_variant_get(params, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      if (std::string(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), kSession));
    } else if (name == "SearchItems") {
      GVariant* dict = g_variant_get_child_value(params, 0);
      auto found = matching(read_attributes(dict));
      g_variant_unref(dict);
      if (std::string(iface) == "org.freedesktop.Secret.Service") {
        auto none = std::vector<std::string>{};
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(@ao@ao)", paths(locked ? none : found), paths(locked ? found : none)));
      } else {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao)", paths(found)));
      }
    } else if (name == "Unlock") {
      GVariant* list = g_variant_get_child_value(params, 0);
      if (locked) {
        // The user is asked and dismisses the prompt.
        g_variant_unref(list);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@aoo)", paths({}), kPrompt));
      } else {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@aoo)", list, "/"));
      }
    } else if (name == "Prompt" || name == "Dismiss") {
      g_dbus_method_invocation_return_value(inv, nullptr);
      service->emit(kPrompt, "org.freedesktop.Secret.Prompt", "Completed", g_variant_new("(bv)", TRUE, paths({})));
    } else if (locked && (name == "GetSecrets" || name == "CreateItem")) {
      g_dbus_method_invocation_return_dbus_error(inv, kIsLocked, "the collection is locked");
    } else if (name == "GetSecrets") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
      GVariantIter it;
      const char* path;
      GVariant* list = g_variant_get_child_value(params, 0);
      g_variant_iter_init(&it, list);
      while (g_variant_iter_next(&it, "&o", &path)) {
        for (size_t i = 0; i < items.size(); ++i) {
          if (item_path(i) != path) continue;
          g_variant_builder_add(&b, "{o(o@ay@ays)}", path, kSession, bytes(""), bytes(items[i].secret), "text/plain");
        }
      }
      g_variant_unref(list);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
    } else if (name == "ReadAlias") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kCollection));
    } else if (name == "CreateItem") {
      GVariant* props = g_variant_get_child_value(params, 0);
      GVariant* secret = g_variant_get_child_value(params, 1);
      Item item;
      if (GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
        item.attributes = read_attributes(attrs);
        g_variant_unref(attrs);
      }
      if (GVariant* label = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING)) {
        item.label = g_variant_get_string(label, nullptr);
        g_variant_unref(label);
      }
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize n = 0;
      const void* data = g_variant_get_fixed_array(value, &n, 1);
      item.secret.assign(static_cast<const char*>(data), n);
      g_variant_unref(value);
      g_variant_unref(secret);
      g_variant_unref(props);
      auto same = matching(item.attributes);
      size_t index = items.size();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!same.empty() && item_path(i) == same.front()) index = i;
      }
      if (index == items.size()) items.push_back(item);
      else items[index] = item;
      g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", item_path(index).c_str(), "/"));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  GVariant* property(const char* name) {
    std::lock_guard lock(m);
    std::string p = name;
    if (p == "Collections") return paths({kCollection});
    if (p == "Items") {
      std::vector<std::string> all;
      for (size_t i = 0; i < items.size(); ++i) all.push_back(item_path(i));
      return paths(all);
    }
    if (p == "Label") return g_variant_new_string("Login");
    if (p == "Locked") return g_variant_new_boolean(locked);
    return nullptr;
  }
};

FakeSecretService::FakeSecretService(bool with_service) : impl_(std::make_unique<Impl>(with_service)) {}

FakeSecretService::~FakeSecretService() {
  impl_->service.reset();
  // libsecret keeps its service proxy on the shared session connection; drop
  // it before the bus goes.
  secret_service_disconnect();
}

void FakeSecretService::set_locked(bool locked) {
  std::lock_guard lock(impl_->m);
  impl_->locked = locked;
}

std::vector<FakeSecretService::Item> FakeSecretService::items() const {
  std::lock_guard lock(impl_->m);
  return impl_->items;
}

}  // namespace nelvo::testing
