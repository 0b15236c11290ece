// The pinned reference servers of tests/support/mcp, started by absolute path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/image.hpp"
#include "support/child.hpp"
#include "support/mcp_fixture.hpp"
#include "tools/mcp/servers.hpp"

namespace nelvo::tools::mcp {
namespace {

namespace fs = std::filesystem;

class McpReference : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"mcp-server-everything", "mcp-server-filesystem"}) {
      ASSERT_TRUE(fs::exists(testing::mcp_reference_bin(name)))
          << testing::mcp_reference_bin(name) << " is missing: run scripts/setup";
    }
  }
  testing::TempDir home;
  std::shared_ptr<ServerMap> map = std::make_shared<ServerMap>();
};

TEST_F(McpReference, EverythingEchoesAndItsTinyImageArrivesAsJpeg) {
  std::vector<config::McpServerPref> servers = {{"everything", testing::mcp_reference_bin("mcp-server-everything"), {"stdio"}, {}}};
  map->sync_servers(servers, testing::test_path(), home.path());
  auto row = map->status_rows(servers)[0];
  ASSERT_EQ(row.state, State::Running) << row.error;
  EXPECT_NE(std::find(row.tools.begin(), row.tools.end(), "get-tiny-image"), row.tools.end());

  auto echoed = map->call_tool("everything", "echo", {{"message", "hi"}});
  EXPECT_FALSE(echoed.is_error);
  EXPECT_EQ(echoed.content, "Echo: hi");

  auto tiny = map->call_tool("everything", "get-tiny-image", nlohmann::json::object());
  EXPECT_FALSE(tiny.is_error) << tiny.content;
  ASSERT_TRUE(tiny.image);
  auto size = base::image::jpeg_size(*tiny.image);
  ASSERT_TRUE(size) << size.error();
  EXPECT_GT(size->width, 0);
  EXPECT_LE(size->width, 1600);
}

TEST_F(McpReference, FilesystemReadsInsideAndRefusesOutside) {
  testing::TempDir allowed;
  const fs::path file = fs::path(allowed.path()) / "note.txt";
  std::ofstream(file) << "Grüße aus der Datei\n";
  std::vector<config::McpServerPref> servers = {
      {"fs", testing::mcp_reference_bin("mcp-server-filesystem"), {allowed.path()}, {}}};
  map->sync_servers(servers, testing::test_path(), home.path());
  auto row = map->status_rows(servers)[0];
  ASSERT_EQ(row.state, State::Running) << row.error;

  auto read = map->call_tool("fs", "read_text_file", {{"path", fs::canonical(file).string()}});
  EXPECT_FALSE(read.is_error) << read.content;
  EXPECT_NE(read.content.find("Grüße aus der Datei"), std::string::npos) << read.content;

  auto outside = map->call_tool("fs", "read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.is_error) << outside.content;
}

}  // namespace
}  // namespace nelvo::tools::mcp
