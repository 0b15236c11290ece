#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "sys/mic_consent.hpp"
#include "sys/settings_opener.hpp"

namespace nelvo::sys::fake {

class FakeMicConsent : public MicConsent {
 public:
  std::atomic<MicAccess> access{MicAccess::NotDetermined};
  std::atomic<bool> grant_on_request{false};
  std::atomic<int> requests{0};
  MicAccess status() override { return access.load(); }
  bool request() override {
    ++requests;
    return grant_on_request.load();
  }
};

class FakeSettingsOpener : public SettingsOpener {
 public:
  std::vector<SettingsPage> opened;
  std::optional<std::string> failure;
  base::Result<void> open(SettingsPage page) override {
    if (failure) return base::err(*failure);
    opened.push_back(page);
    return {};
  }
};

}  // namespace nelvo::sys::fake
