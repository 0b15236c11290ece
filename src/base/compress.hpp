#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::base::compress {

Result<std::string> gzip(std::string_view data);
Result<std::string> gunzip(std::string_view data);
Result<std::string> brotli_compress(std::string_view data, int quality = 11);
Result<std::string> brotli_decompress(std::string_view data);

}  // namespace nelvo::base::compress
