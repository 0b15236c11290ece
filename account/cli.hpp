#pragma once
// The command line of orlendo-account: its arguments and the operator's tools.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::account::cli {

// "--name value" pairs, taken as they are read.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> words) : words_(std::move(words)) {}
  std::optional<std::string> value(const std::string& name);
  // The first word when it is no option ("create"), taken.
  std::optional<std::string> verb();
  const std::vector<std::string>& leftovers() const { return words_; }

 private:
  std::vector<std::string> words_;
};

std::filesystem::path data_dir(Arguments& args);

struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
// "host:port" or "[v6]:port".
base::Result<ListenAddress> parse_listen(const std::string& text);
bool is_loopback(const std::string& host);

// "codes create --credits N [--count K] [--data DIR]": prints one code a line.
int codes(Arguments& args);

}  // namespace nelvo::account::cli
