#pragma once
#include "sys/folders.hpp"

namespace nelvo::sys::fake {

class FakeFolders : public KnownFolders {
 public:
  std::optional<std::filesystem::path> home_dir;
  std::filesystem::path temp_dir = "/tmp";
  std::optional<std::filesystem::path> home() const override { return home_dir; }
  std::filesystem::path temp() const override { return temp_dir; }
};

}  // namespace nelvo::sys::fake
