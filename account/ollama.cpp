#include "account/ollama.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "account/upstream_check.hpp"
#include "base/json_read.hpp"
#include "net/http.hpp"

namespace nelvo::account {
namespace {

using nlohmann::json;
constexpr const char* kGone = "无法连接 Ollama：";
constexpr const char* kFailed = "拉取失败：";
constexpr size_t kLineLimit = 64 * 1024;

uint64_t count_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
  return static_cast<uint64_t>(std::max(0.0, it->get<double>()));
}

}  // namespace

bool valid_ollama_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '/';
  });
}

base::Result<std::vector<OllamaModel>> ollama_models(const std::string& base_url, const llm::ListingLimits& limits,
                                                     const base::CancellationToken& token) {
  auto client = llm::listing_client(limits);
  if (!client) return base::err("无法创建连接");
  net::http::Request request;
  request.url = base_url + "/api/tags";
  auto response = client->send(request, token);
  if (!response) return base::err(net::http::error_text(response.error()));
  auto body = (*response)->read_all(8 * 1024 * 1024);
  if (!body) return base::err(net::http::error_text(body.error()));
  if ((*response)->status() != 200) return base::err(upstream_message((*response)->status(), *body));
  auto value = json::parse(*body, nullptr, false);
  const json* models = value.is_object() ? base::json_read::array_member(value, "models") : nullptr;
  if (!models) return base::err("Ollama 的回答不是模型列表");
  std::vector<OllamaModel> out;
  for (const auto& m : *models) {
    auto name = base::json_read::string_member(m, "name");
    if (!name || name->empty()) continue;
    out.push_back({*name, count_of(m, "size")});
  }
  return out;
}

bool PullProgress::take(const std::string& status, const std::string& digest, uint64_t total, uint64_t completed) {
  bool changed = status != status_;
  status_ = status;
  if (!digest.empty() && total > 0) {
    Layer& layer = layers_[digest];
    changed = changed || total != layer.total || completed > layer.completed;
    layer.total = total;
    layer.completed = std::min(total, std::max(layer.completed, completed));
  }
  completed_ = total_ = 0;
  for (const auto& [_, l] : layers_) {
    completed_ += l.completed;
    total_ += l.total;
  }
  if (total_ > 0) permille_ = std::max(permille_, static_cast<int>(completed_ * 1000 / total_));
  if (status == "success") permille_ = 1000;
  return changed;
}

base::Result<void> pull_ollama_model(const std::string& base_url, const std::string& name,
                                     const std::function<void(const PullProgress&)>& on_progress,
                                     const base::CancellationToken& token) {
  // A large model takes as long as it takes; only a silent Ollama ends the pull.
  auto client = net::http::Client::create({.connect_timeout = std::chrono::seconds(5),
                                           .overall_timeout = std::nullopt,
                                           .default_headers = {},
                                           .follow_redirects = false,
                                           .read_idle_timeout = std::chrono::seconds(120)});
  if (!client) return base::err("无法创建连接");
  net::http::Request request;
  request.method = "POST";
  request.url = base_url + "/api/pull";
  // Older releases read "name".
  request.body = json{{"model", name}, {"name", name}, {"stream", true}}.dump();
  auto response = (*client)->send(request, token);
  if (token.is_cancelled()) return base::err("已取消");
  if (!response) return base::err(kGone + net::http::error_text(response.error()));
  const uint16_t status = (*response)->status();
  if (status < 200 || status > 299) {
    auto body = (*response)->read_all(kLineLimit);
    return base::err(kFailed + upstream_message(status, body ? *body : ""));
  }
  PullProgress progress;
  std::string pending;
  bool succeeded = false;
  auto line_of = [&](std::string_view line) -> base::Result<void> {
    auto value = json::parse(line, nullptr, false);
    if (!value.is_object()) return {};
    if (auto error = base::json_read::string_member(value, "error")) return base::err(kFailed + *error);
    auto said = base::json_read::string_member(value, "status").value_or("");
    if (said == "success") succeeded = true;
    if (progress.take(said, base::json_read::string_member(value, "digest").value_or(""), count_of(value, "total"),
                      count_of(value, "completed"))) {
      on_progress(progress);
    }
    return {};
  };
  for (;;) {
    auto chunk = (*response)->read_chunk();
    if (token.is_cancelled()) return base::err("已取消");
    if (!chunk) return base::err(kGone + net::http::error_text(chunk.error()));
    if (chunk->empty()) break;
    pending += *chunk;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      auto r = line_of(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      if (!r) return r;
    }
    if (pending.size() > kLineLimit) return base::err(std::string(kFailed) + "Ollama 的回答无法读取");
  }
  if (!pending.empty())
    if (auto r = line_of(pending); !r) return r;
  if (!succeeded) return base::err(std::string(kGone) + "连接在拉取完成前断开");
  return {};
}

}  // namespace nelvo::account
