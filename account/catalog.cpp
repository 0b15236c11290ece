#include "account/catalog.hpp"

#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::catalog";
}

Catalog::Catalog(std::vector<UpstreamSettings> upstreams, Options options)
    : upstreams_(std::move(upstreams)), options_(options) {
  std::lock_guard lock(m_);
  for (const auto& u : upstreams_) listings_.push_back(configured_listing(u));
  publish();
}

Catalog::~Catalog() { stop(); }

void Catalog::start() {
  std::lock_guard lock(m_);
  if (running_) return;
  running_ = true;
  task_ = base::spawn_blocking([this](const base::CancellationToken& token) {
    while (!token.is_cancelled()) {
      refresh(token);
      auto wait = models()->empty() ? options_.retry : options_.refresh;
      if (!base::sleep_for(wait, token)) break;
    }
  });
}

void Catalog::stop() {
  base::Task<void> task;
  {
    std::lock_guard lock(m_);
    if (!running_) return;
    running_ = false;
    task = std::move(task_);
  }
  // A listing in flight ends with the token.
  task.abort();
  (void)task.join();
}

void Catalog::refresh(const base::CancellationToken& token) {
  std::vector<std::optional<Listing>> fresh;
  for (const auto& u : upstreams_) fresh.push_back(list_upstream(u, options_.limits, capabilities_, token));
  if (token.is_cancelled()) return;
  std::lock_guard lock(m_);
  listed_ = std::chrono::steady_clock::now();
  for (size_t i = 0; i < upstreams_.size(); ++i) {
    if (fresh[i]) {
      listings_[i] = std::move(*fresh[i]);
    } else if (upstreams_[i].automatic) {
      // Found by itself: offered only while it answers.
      listings_[i] = {};
    }
  }
  size_t before = offered_->size();
  publish();
  if (offered_->size() != before) LOG_INFO(kLog, "account: {} models offered", offered_->size());
}

std::optional<std::chrono::steady_clock::time_point> Catalog::last_listed() const {
  std::lock_guard lock(m_);
  return listed_;
}

std::shared_ptr<const Offered> Catalog::models() const {
  std::lock_guard lock(m_);
  return offered_;
}

void Catalog::mark_text_only(const std::string& id) {
  std::lock_guard lock(m_);
  if (!text_only_.insert(id).second) return;
  LOG_WARN(kLog, "account: {} refused images; it answers from text from now on", id);
  publish();
}

void Catalog::publish() {
  auto out = std::make_shared<Offered>();
  std::set<std::string> seen;
  for (size_t i = 0; i < listings_.size(); ++i) {
    for (const auto& id : listings_[i].ids) {
      // The first upstream that offers an id answers it.
      if (id.empty() || !seen.insert(id).second) continue;
      out->push_back({id, i, listings_[i].vision.contains(id) && !text_only_.contains(id)});
    }
  }
  offered_ = std::move(out);
}

std::optional<Choice> choose_model(const Offered& offered, std::string_view workflow, std::string_view model,
                                   const std::optional<std::string>& selected, bool has_images) {
  if (offered.empty()) return std::nullopt;
  const std::string wanted(model == workflow ? selected.value_or("") : std::string(model));
  const OfferedModel* picked = nullptr;
  for (const auto& m : offered)
    if (!wanted.empty() && m.id == wanted) picked = &m;
  if (!has_images || (picked && picked->vision)) return Choice{picked ? *picked : offered.front(), false};
  const OfferedModel* reader = nullptr;
  for (const auto& m : offered) {
    if (!m.vision) continue;
    if (!reader) reader = &m;
    if (picked && m.upstream == picked->upstream) {
      reader = &m;
      break;
    }
  }
  if (reader) return Choice{*reader, false};
  return Choice{picked ? *picked : offered.front(), true};
}

}  // namespace nelvo::account
