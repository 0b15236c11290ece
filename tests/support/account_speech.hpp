#pragma once
// What the speech routes' tests share: an account on the service, audio of
// the scripted recogniser's made-up language, and the program's own speech
// clients pointed at the service as a signed-in program points them.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/credits.hpp"
#include "stt/factory.hpp"
#include "stt/volcengine.hpp"
#include "support/account_service.hpp"
#include "support/stt_collector.hpp"
#include "support/wait.hpp"

namespace nelvo::testing {

struct SignedUp {
  std::string id;
  std::string token;
};

inline SignedUp sign_up(AccountService& service, int64_t credits = 0) {
  static std::atomic<int> next{0};
  SignedUp user{"speaker-" + std::to_string(next++), ""};
  auto& c = service.service().context();
  auto made = c.store->with([&](base::sqlite::Database& db) -> base::Result<void> {
    if (auto r = db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at) VALUES (?1, ?2, ?2, '-', 0)",
                        user.id, user.id + "@example.com");
        !r) {
      return r;
    }
    if (credits <= 0) return {};
    if (auto g = account::Credits::grant(db, user.id, "adjustment", credits); !g) return base::err(g.error().message);
    return {};
  });
  if (!made) throw std::runtime_error(made.error());
  user.token = *c.tokens->issue(user.id);
  return user;
}

// Stretches of one sample value, each `ms` long, at 16 kHz.
inline std::vector<int16_t> speech_audio(std::initializer_list<std::pair<int16_t, int>> parts) {
  std::vector<int16_t> out;
  for (auto [value, ms] : parts) out.insert(out.end(), static_cast<size_t>(ms) * 16, value);
  return out;
}

// The session's periods, with audio ten times faster than real time.
inline stt::volcengine::Timing quick_volcengine() {
  stt::volcengine::Timing t;
  t.tick = std::chrono::milliseconds(20);
  return t;
}

// The provider the program's listening builds while signed in to `service`.
inline std::unique_ptr<stt::SttProvider> hosted_provider(const AccountService& service, const std::string& token,
                                                         uint8_t source) {
  stt::ProviderContext context;
  context.hosted_base = service.origin();
  context.volcengine_timing = quick_volcengine();
  auto made = stt::create_provider("volcengine", token, stt::volcengine::kDurationResource, source, std::nullopt, false,
                                   context);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

inline void push_audio(stt::SttProvider& provider, const std::vector<int16_t>& samples, size_t chunk = 1'600) {
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + chunk));
    provider.push_audio({std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at), end), 16000, 1});
  }
}

inline std::vector<stt::TranscriptSegment> finals(SttCollector& got) {
  std::vector<stt::TranscriptSegment> out;
  for (const auto& s : got.segments)
    if (s.is_final) out.push_back(s);
  return out;
}

}  // namespace nelvo::testing
