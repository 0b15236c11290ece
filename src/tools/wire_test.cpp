#include "tools/wire.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace nelvo::tools {
namespace {

// Every provider's rule at once: OpenAI's characters and length, Gemini's first character and 63.
bool valid_everywhere(const std::string& wire) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (wire.empty() || wire.size() > 63 || !letter(wire[0])) return false;
  for (char c : wire) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

TEST(ToolsWire, PlainNames) {
  struct Case {
    const char* full;
    const char* wire;
  } cases[] = {
      {"clipboard_read", "clipboard_read"},
      {"mcp:fs:read_text_file", "mcp__fs__read_text_file"},
      {"mcp:everything:get-tiny-image", "mcp__everything__get-tiny-image"},
      {"mcp:my-server:a.b/c d", "mcp__my-server__a_b_c_d"},
      {"mcp:s:ns:tool", "mcp__s__ns_tool"},
      {"mcp:s:Grüße", "mcp__s__Gr____e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_wire_name(c.full), c.wire);
    WireNames names;
    EXPECT_EQ(names.assign(c.full), c.wire);
    EXPECT_TRUE(valid_everywhere(names.assign(c.full)));
    EXPECT_EQ(names.full_name(c.wire), c.full);
  }
}

TEST(ToolsWire, LongAndTakenNamesAreHashed) {
  WireNames names;
  const std::string server(32, 's');
  const std::string long_name = "mcp:" + server + ":" + std::string(40, 't');
  const std::string& wire = names.assign(long_name);
  EXPECT_EQ(wire.size(), 63u);
  EXPECT_EQ(wire, plain_wire_name(long_name).substr(0, 54) + "_" + base::crypto::sha256_hex(long_name).substr(0, 8));
  EXPECT_TRUE(valid_everywhere(wire));
  EXPECT_EQ(names.full_name(wire), long_name);

  // Exactly 63 characters still goes out plain.
  const std::string fits = "mcp:a:" + std::string(63 - 8, 'x');
  EXPECT_EQ(names.assign(fits), plain_wire_name(fits));

  // Two tools that clean up to the same text: the second is hashed, both map back.
  const std::string& first = names.assign("mcp:s:a.b");
  const std::string& second = names.assign("mcp:s:a/b");
  EXPECT_EQ(first, "mcp__s__a_b");
  EXPECT_NE(second, first);
  EXPECT_TRUE(valid_everywhere(second));
  EXPECT_EQ(names.full_name(first), "mcp:s:a.b");
  EXPECT_EQ(names.full_name(second), "mcp:s:a/b");
  // Assigning again gives the same name; unknown wire names map to nothing.
  EXPECT_EQ(names.assign("mcp:s:a/b"), second);
  EXPECT_FALSE(names.full_name("mcp__s__zzz"));
}

TEST(ToolsWire, OfferRenamesAndKeepsTheRest) {
  llm::ToolDef a{"clipboard_read", "Reads", {{"type", "object"}}};
  llm::ToolDef b{"mcp:fs:read_text_file", "Reads a file", {{"type", "object"}, {"properties", {{"path", {}}}}}};
  auto offered = offer({a, b});
  ASSERT_EQ(offered.defs.size(), 2u);
  EXPECT_EQ(offered.defs[0].name, "clipboard_read");
  EXPECT_EQ(offered.defs[1].name, "mcp__fs__read_text_file");
  EXPECT_EQ(offered.defs[1].description, "Reads a file");
  EXPECT_EQ(offered.defs[1].parameters, b.parameters);
  EXPECT_EQ(offered.names.full_name("mcp__fs__read_text_file"), "mcp:fs:read_text_file");
  EXPECT_EQ(offered.names.wire_name("clipboard_read"), "clipboard_read");
}

TEST(ToolsWire, SummaryShowsNameAndIndentedArgumentsWithinTheLimit) {
  EXPECT_EQ(call_summary("clipboard_read", llm::json::object()), "clipboard_read");
  EXPECT_EQ(call_summary("open_url", {{"url", "https://example.com"}}),
            "open_url\n{\n  \"url\": \"https://example.com\"\n}");
  std::string summary = call_summary("mcp:fs:write_file", {{"content", std::string(5000, 'x')}});
  EXPECT_EQ(base::text::code_point_count(summary), 1000u);
  EXPECT_TRUE(summary.starts_with("mcp:fs:write_file\n{\n  \"content\": \"xxx"));
  EXPECT_TRUE(summary.ends_with("…"));
}

}  // namespace
}  // namespace nelvo::tools
