#pragma once
// The desktop portal's Settings interface on a private session bus, with a
// colour scheme the test sets: enough for a program that follows the desktop's
// light or dark preference.
#include <cstdint>
#include <memory>

namespace nelvo::testing {

class FakeAppearancePortal {
 public:
  // Starts a private bus (DBUS_SESSION_BUS_ADDRESS points at it while this lives).
  explicit FakeAppearancePortal(uint32_t scheme);
  ~FakeAppearancePortal();
  FakeAppearancePortal(const FakeAppearancePortal&) = delete;
  FakeAppearancePortal& operator=(const FakeAppearancePortal&) = delete;

  // 0 no preference, 1 dark, 2 light; announced with SettingChanged.
  void set_scheme(uint32_t scheme);
  // How many times a client read the scheme.
  int reads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nelvo::testing
