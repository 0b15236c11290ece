#pragma once
// An app whose capture desktop runs on a fake screen.
#include <chrono>
#include <memory>

#include "capture/windows.hpp"
#include "privacy.hpp"
#include "support/app_fixture.hpp"
#include "sys/fake/fake_screen.hpp"

namespace nelvo::testing {

// The screen first: the state's capture session refers to it until the app goes.
struct CaptureRig {
  sys::fake::FakeScreen screen;
  privacy::CapturePrivacyState privacy;
  nelvo::capture::windows::WindowCapturePolicy policy{screen};
  AppFixture app;
  state::AppState& s;

  CaptureRig() : s(app.manage()) {
    s.capture_desktop = std::make_shared<nelvo::capture::windows::CaptureDesktop>(screen, privacy, policy,
                                                                                  std::chrono::milliseconds(5000));
  }
};

}  // namespace nelvo::testing
