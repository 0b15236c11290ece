#include "account/catalog.hpp"

#include <set>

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

std::shared_ptr<const Offered> Catalog::offers() const {
  std::lock_guard lock(m_);
  return offers_;
}

void Catalog::publish() {
  auto out = std::make_shared<Offered>();
  auto every = std::make_shared<Offered>();
  std::set<std::string> seen;
  for (size_t i = 0; i < listings_.size(); ++i) {
    std::set<std::string> here;
    for (const auto& id : listings_[i].ids) {
      if (id.empty() || !here.insert(id).second) continue;
      every->push_back({id, i, listings_[i].vision.contains(id)});
      // The first upstream that offers an id answers it when it is chosen.
      if (seen.insert(id).second) out->push_back(every->back());
    }
  }
  offered_ = std::move(out);
  offers_ = std::move(every);
}

std::optional<Choice> choose_model(const Offered& offered, std::string_view workflow, std::string_view model,
                                   const std::optional<std::string>& selected, bool has_images,
                                   const std::vector<size_t>& upstreams) {
  const std::string wanted(model == workflow ? selected.value_or("") : std::string(model));
  const OfferedModel* picked = nullptr;
  for (const auto& m : offered) {
    if (!wanted.empty() && m.id == wanted) {
      picked = &m;
      break;
    }
  }
  if (picked) {
    if (!has_images || picked->vision) return Choice{*picked, false, true};
    for (const auto& m : offered)
      if (m.vision && m.upstream == picked->upstream) return Choice{m, false, true};
  }
  // The automatic choice, upstream by upstream.
  std::vector<size_t> order = upstreams;
  if (order.empty()) {
    for (const auto& m : offered)
      if (order.empty() || order.back() != m.upstream) order.push_back(m.upstream);
  }
  const OfferedModel* first = nullptr;
  for (size_t u : order) {
    for (const auto& m : offered) {
      if (m.upstream != u) continue;
      if (!has_images || m.vision) return Choice{m, false, false};
      if (!first) first = &m;
    }
  }
  if (picked) return Choice{*picked, true, true};
  if (first) return Choice{*first, true, false};
  return std::nullopt;
}

}  // namespace nelvo::account
