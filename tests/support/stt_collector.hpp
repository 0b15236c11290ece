#pragma once
// Collects what a speech worker hands to its two callbacks, with waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stt/mod.hpp"

namespace nelvo::testing {

struct SttCollector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<stt::TranscriptSegment> segments;
  std::vector<std::string> errors;

  stt::SegmentCallback on_segment() {
    return [this](stt::TranscriptSegment s) {
      std::lock_guard lock(m);
      segments.push_back(std::move(s));
      cv.notify_all();
    };
  }
  stt::ErrorCallback on_error() {
    return [this](std::string e) {
      std::lock_guard lock(m);
      errors.push_back(std::move(e));
      cv.notify_all();
    };
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, done);
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
  }
};

}  // namespace nelvo::testing
