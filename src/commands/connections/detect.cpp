#include "commands/connections/detect.hpp"

#include <algorithm>
#include <atomic>

#include "base/text.hpp"

namespace nelvo::commands::connections {
namespace {

constexpr const char* kProtocols[] = {"chat", "responses", "anthropic", "gemini"};
constexpr size_t kProtocolCount = std::size(kProtocols);

// Keys in ascending byte order, as every reply of these commands.
Json failed(const std::string& error) {
  Json out = Json::object();
  out["error"] = error;
  out["ok"] = false;
  out["results"] = Json::array();
  return out;
}

Json member_or_null(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

base::Result<std::string> pick_probe_model(const std::optional<std::string>& requested, const CompatProfile& connection,
                                           const std::optional<std::string>& key,
                                           std::chrono::milliseconds time_limit) {
  if (requested && !base::text::is_blank(*requested)) return *requested;
  if (!base::text::is_blank(connection.model)) return connection.model;
  for (const auto& m : connection.models) {
    if (!base::text::is_blank(m)) return m;
  }
  auto catalog = fetch_model_catalog(connection, key, base::never_cancelled(), time_limit);
  if (!catalog) return base::err("无法从模型目录自动选择模型：" + catalog.error());
  if (catalog->empty()) return base::err("模型目录中没有可用模型，请先手动填写模型 ID。");
  return catalog->front().id;
}

Json probe_all_protocols(const CompatProfile& connection, const std::vector<std::string>& models,
                         const std::optional<std::string>& key, const ProbeLimits& limits) {
  if (models.empty() || models.size() > kMaxProbeModels) {
    return failed("请选择 1–" + std::to_string(kMaxProbeModels) + " 个模型进行检测");
  }
  for (const auto& model : models) {
    if (auto problem = check_probe_inputs(connection, key, model)) return failed(*problem);
  }
  // Pair i is model i / 4 over protocol i % 4; each worker takes the next
  // pair when its probe ends, and results land in their sorted place.
  const size_t pairs = models.size() * kProtocolCount;
  std::vector<Json> results(pairs);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < pairs; i = next++) {
      results[i] = probe_protocol(connection, models[i / kProtocolCount], kProtocols[i % kProtocolCount], key, limits);
    }
  };
  std::vector<base::Task<void>> workers;
  for (size_t w = 0; w < std::min(kProbesInFlight, pairs); ++w) workers.push_back(base::spawn(work));
  for (auto& worker : workers) (void)worker.join();

  Json out = Json::object();
  out["ok"] = true;
  out["results"] = Json::array();
  for (auto& result : results) out["results"].push_back(std::move(result));
  return out;
}

Json connection_detect(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key,
                       const std::optional<std::string>& model) {
  auto resolved = resolve_probe_key(s, profile, key);
  auto picked = pick_probe_model(model, profile, resolved);
  if (!picked) return failed(picked.error());
  return probe_all_protocols(profile, {*picked}, resolved);
}

Json connection_test_models(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key,
                            const std::vector<std::string>& models) {
  return probe_all_protocols(profile, models, resolve_probe_key(s, profile, key));
}

Json connection_test_decision(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key,
                              const std::optional<std::string>& model, const ProbeLimits& limits) {
  Json out = Json::object();
  auto resolved = resolve_probe_key(s, profile, key);
  auto picked = pick_probe_model(model, profile, resolved, limits.request);
  if (!picked) {
    out["error"] = picked.error();
    out["ok"] = false;
    return out;
  }
  if (auto problem = check_probe_inputs(profile, resolved, *picked)) {
    out["error"] = *problem;
    out["model"] = *picked;
    out["ok"] = false;
    return out;
  }
  Json record = probe_protocol(profile, *picked, "system_one", resolved, limits);
  const bool ok = record.value("ok", false);
  out[ok ? "message" : "error"] = member_or_null(record, ok ? "message" : "error");
  out["model"] = *picked;
  out["ms"] = member_or_null(record, "ms");
  out["ok"] = ok;
  return out;
}

}  // namespace nelvo::commands::connections
