#include "llm/connection.hpp"

#include <deque>

#include "base/text.hpp"

namespace nelvo::llm::connection {

namespace {

constexpr size_t kSniffBytes = 96;
constexpr size_t kErrorBytes = 4096;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view skip_bom_and_space(std::string_view s) {
  if (s.size() >= 3 && s.starts_with(kBom)) s.remove_prefix(3);
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

bool html_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  auto type = base::text::ascii_lower(base::text::trim(std::string_view(*value).substr(0, value->find(';'))));
  return type == "text/html" || type == "application/xhtml+xml";
}

// Hands out the sniffed chunks again, then the rest of the body.
class ReplayResponse final : public net::http::Response {
 public:
  ReplayResponse(std::unique_ptr<net::http::Response> inner, std::deque<std::string> retained, bool ended)
      : inner_(std::move(inner)), retained_(std::move(retained)), ended_(ended) {}
  uint16_t status() const override { return inner_->status(); }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return inner_->headers(); }
  std::expected<std::string, net::http::Error> read_chunk() override {
    if (!retained_.empty()) {
      std::string c = std::move(retained_.front());
      retained_.pop_front();
      return c;
    }
    if (ended_) return std::string();
    return inner_->read_chunk();
  }

 private:
  std::unique_ptr<net::http::Response> inner_;
  std::deque<std::string> retained_;
  bool ended_;
};

SniffError transport(net::http::Error e) { return {SniffError::Kind::Transport, {}, std::move(e)}; }

}  // namespace

bool looks_like_html_document(std::string_view bytes) {
  std::string_view rest = skip_bom_and_space(bytes);
  if (rest.size() >= 14 && base::text::ascii_lower(rest.substr(0, 14)) == "<!doctype html") return true;
  if (rest.size() < 5) return false;
  auto head = base::text::ascii_lower(rest.substr(0, 5));
  return head == "<html" || head == "<head" || head == "<body";
}

std::expected<std::unique_ptr<net::http::Response>, SniffError> sniff_html_response(
    const net::http::Client& client, const net::http::Request& request, const base::CancellationToken& token) {
  auto sent = client.send(request, token);
  if (!sent) return std::unexpected(transport(sent.error()));
  auto response = std::move(*sent);
  uint16_t status = response->status();

  if (status < 200 || status > 299) {
    auto body = response->read_all(kErrorBytes);
    if (!body) return std::unexpected(transport(body.error()));
    if (status == 404 && looks_like_html_document(*body))
      return std::unexpected(SniffError{SniffError::Kind::Llm, error_from_status(404, "Not Found"), {}, 404});
    return std::unexpected(
        SniffError{SniffError::Kind::Llm, error_from_status(status, base::text::decode_lossy(*body)), {}, status});
  }

  bool html_type = html_content_type(response->header("content-type"));
  std::string buffer;
  std::deque<std::string> retained;
  bool ended = false;
  while (buffer.size() < kSniffBytes) {
    auto chunk = response->read_chunk();
    if (!chunk) return std::unexpected(transport(chunk.error()));
    if (chunk->empty()) {
      ended = true;
      break;
    }
    buffer.append(*chunk, 0, std::min(kSniffBytes - buffer.size(), chunk->size()));
    retained.push_back(std::move(*chunk));
    if (looks_like_html_document(buffer)) return std::unexpected(SniffError{});
    std::string_view rest = skip_bom_and_space(buffer);
    if (rest.empty()) continue;
    if (rest.front() == '<') {
      if (html_type) return std::unexpected(SniffError{});
      continue;
    }
    if (rest.size() <= 3 && kBom.starts_with(rest)) continue;
    break;
  }
  return std::unique_ptr<net::http::Response>(
      std::make_unique<ReplayResponse>(std::move(response), std::move(retained), ended));
}

}  // namespace nelvo::llm::connection
