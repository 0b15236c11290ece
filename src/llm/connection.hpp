#pragma once
// Refusing HTML pages where an API answer was expected: a 2xx answer is
// sniffed (at most 96 bytes) and handed on with every byte replayed.
#include <memory>
#include <string_view>
#include <variant>

#include "llm/mod.hpp"

namespace nelvo::llm::connection {

struct SniffError {
  enum class Kind { HtmlPage, Llm, Transport };
  Kind kind = Kind::HtmlPage;
  LlmError llm;                 // Llm
  net::http::Error transport;   // Transport
  uint16_t status = 0;          // Llm: the answer's status (`llm` may not carry it)
};

bool looks_like_html_document(std::string_view bytes);

std::expected<std::unique_ptr<net::http::Response>, SniffError> sniff_html_response(
    const net::http::Client& client, const net::http::Request& request, const base::CancellationToken& token);

}  // namespace nelvo::llm::connection
