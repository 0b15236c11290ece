#include "support/appearance_portal.hpp"

#include <atomic>

#include "support/dbus_service.hpp"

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
  explicit Impl(uint32_t initial)
      : scheme(initial),
        service(bus.address(), "org.freedesktop.portal.Desktop", kXml, {{kPath, kInterface}},
                [this](const char*, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
                  call(method, params, inv);
                },
                [](const char*, const char*) { return g_variant_new_uint32(2); }) {}

  void call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    const char* ns = nullptr;
    const char* key = nullptr;
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "no such setting");
      return;
    }
    reads++;
    GVariant* value = g_variant_new_uint32(scheme.load());
    // The older Read wraps the value once more than ReadOne.
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
  }

  std::atomic<uint32_t> scheme;
  std::atomic<int> reads{0};
  PrivateSessionBus bus;
  DBusService service;
};

FakeAppearancePortal::FakeAppearancePortal(uint32_t scheme) : impl_(std::make_unique<Impl>(scheme)) {}

FakeAppearancePortal::~FakeAppearancePortal() = default;

void FakeAppearancePortal::set_scheme(uint32_t scheme) {
  impl_->scheme = scheme;
  impl_->service.emit(kPath, kInterface, "SettingChanged",
                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)));
}

int FakeAppearancePortal::reads() const { return impl_->reads.load(); }

}  // namespace nelvo::testing
