#include "deeplink.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "state.hpp"
#include "windows/pool.hpp"

namespace nelvo::deeplink {
namespace {

constexpr const char* kTarget = "nelvo_lib::deeplink";
constexpr const char* kDispatchTarget = "nelvo_lib::dispatch";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view value) {
  std::string bytes;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return base::text::decode_lossy(bytes);
}

// The bar, when the pool has one.
std::shared_ptr<shell::Window> pooled_bar(state::AppState& s) {
  windows::Pool* pool = windows::pool_of(s.window_host);
  if (!pool) return nullptr;
  std::lock_guard lock(pool->mutex());
  return pool->bar_window;
}

// Fire and forget: the focus request goes to the event loop.
void focus(shell::Shell& shell, std::shared_ptr<shell::Window> bar) {
  if (bar) (void)shell.run_on_main([bar] { (void)bar->focus(); });
}

}  // namespace

bool has_scheme(std::string_view url) {
  auto colon = url.find(':');
  return colon != std::string_view::npos && ascii_iequals(url.substr(0, colon), "orlendo");
}

std::optional<std::string> question(std::string_view url) {
  if (!has_scheme(url)) return std::nullopt;
  std::string_view rest = url.substr(url.find(':') + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('#'));
  size_t host_end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, host_end);
  if (host.empty() || !ascii_iequals(host, "ask")) return std::nullopt;
  size_t q = rest.find('?', host.size());
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == "text") {
      std::string text = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
      if (text.empty()) return std::nullopt;
      return text;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

void handle_open_url(shell::Shell& shell, state::AppState& s, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (!has_scheme(url)) {
      LOG_DEBUG(kTarget, "deeplink: ignoring {}", url);
      continue;
    }
    if (auto text = question(url)) {
      state::Gate gate = s.read_gate();
      if (gate == state::Gate::Main) {
        focus(shell, pooled_bar(s));
        s.services.ask.send(ask::AskSendRequest{*text, false, std::nullopt, std::nullopt, std::nullopt,
                                                std::vector<ask::AskAttachmentInput>{}, false});
        continue;
      }
      LOG_WARN(kDispatchTarget, "deeplink: ask gated off (gate = {})", state::debug_name(gate));
    }
    if (s.read_config([](const config::Config& c) { return c.app.onboarding_done; })) focus(shell, pooled_bar(s));
  }
}

}  // namespace nelvo::deeplink
