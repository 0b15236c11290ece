#include "config/save.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "config/json.hpp"
#include "config/load.hpp"
#include "config/read.hpp"
#include "support/child.hpp"

namespace nelvo::config {
namespace {

using nelvo::testing::TempDir;

const char* const kGoldens[] = {"default", "full", "headerless"};

std::string golden(const std::string& name) {
  auto text = base::read_file(std::string(NELVO_SOURCE_DIR) + "/src/config/testdata/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(ConfigSave, DefaultRecordMatchesGoldenForms) {
  EXPECT_EQ(to_toml(default_config()), golden("default.toml"));
  EXPECT_EQ(to_json_string(default_config()).value() + "\n", golden("default.json"));
}

TEST(ConfigSave, GoldenFilesReadAndWriteBackByteForByte) {
  for (const char* name : kGoldens) {
    SCOPED_TRACE(name);
    const std::string text = golden(std::string(name) + ".toml");
    auto read = parse_toml(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(to_toml(*read), text);
    EXPECT_EQ(to_json_string(*read).value() + "\n", golden(std::string(name) + ".json"));
  }
}

TEST(ConfigSave, LoadSaveLoadIsAFixedPoint) {
  for (const char* name : kGoldens) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_TRUE(base::write_atomic(config_path(dir.path()), golden(std::string(name) + ".toml")).has_value());
    const Config first = load(dir.path());
    ASSERT_TRUE(save(first, config_path(dir.path())).has_value());
    const std::string saved = base::read_file(config_path(dir.path())).value();
    const Config second = load(dir.path());
    // The legacy model keys are never written, so only their copy survives.
    Config expected = first;
    expected.models.llm_provider = second.models.llm_provider;
    expected.models.llm_model = second.models.llm_model;
    EXPECT_EQ(second, expected);
    ASSERT_TRUE(save(second, config_path(dir.path())).has_value());
    EXPECT_EQ(base::read_file(config_path(dir.path())).value(), saved);
  }
}

TEST(ConfigSave, OmissionsAndLayoutRules) {
  Config c;
  c.models.llm_provider = "anthropic";
  c.models.llm_model = "secret-model-name";
  c.window.bar_x = 3.0;
  c.tools.allowed = {"one"};
  c.memory.enabled = false;
  const std::string toml = to_toml(c);
  const std::string json = to_json_string(c).value();
  for (const auto& text : {toml, json}) {
    EXPECT_EQ(text.find("llm_"), std::string::npos);
    EXPECT_EQ(text.find("secret-model-name"), std::string::npos);
    EXPECT_EQ(text.find("bar_y"), std::string::npos);
    EXPECT_EQ(text.find("bar_locked"), std::string::npos);
    EXPECT_EQ(text.find("backgroundless"), std::string::npos);
    EXPECT_EQ(text.find("enabled"), std::string::npos);
  }
  EXPECT_NE(toml.find("\nbar_x = 3.0\n"), std::string::npos);
  EXPECT_NE(toml.find("\nallowed = [\"one\"]\n"), std::string::npos);
  EXPECT_NE(json.find("\"window\":{\"bar_x\":3.0,\"capture_protection\":true,\"opacity\":1.0}"), std::string::npos);

  c.memory.enabled = true;
  EXPECT_NE(to_toml(c).find("[memory]\nenabled = true\n"), std::string::npos);
  EXPECT_NE(to_json_string(c).value().find("\"memory\":{\"enabled\":true}"), std::string::npos);

  // Non-finite floats: TOML special floats, JSON null.
  c.window.bar_x = std::nan("");
  c.window.bar_y = -INFINITY;
  EXPECT_NE(to_toml(c).find("bar_x = nan\nbar_y = -inf\n"), std::string::npos);
  EXPECT_NE(to_json_string(c).value().find("\"bar_x\":null,\"bar_y\":null"), std::string::npos);
  auto back = parse_toml(to_toml(c));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(std::isnan(*back->window.bar_x));
  EXPECT_EQ(back->window.bar_y, -INFINITY);
}

TEST(ConfigSave, AwkwardTextsReadBackExactly) {
  Config c;
  c.prompts.screenshot = "quote \" backslash \\ tab \t newline \n cr \r nul-free \x1f del \x7f 中文 ''' \"\"\"";
  c.providers.models = {{"weird key \"x\"", "v"}, {"", "empty key"}, {"a.b", "dotted"}};
  c.agents.entries = {{"id with space", {"c", "", {"\n"}}}};
  c.compat.profiles = {CompatProfile{}};
  c.compat.profiles[0].model_protocols = {{"m=1", "chat"}};
  auto back = parse_toml(to_toml(c));
  ASSERT_TRUE(back.has_value()) << back.error() << "\n" << to_toml(c);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(to_toml(*back), to_toml(c));
}

TEST(ConfigSave, WritesAtomicallyAndCreatesFolders) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "config.toml";
  ASSERT_TRUE(save(default_config(), path).has_value());
  EXPECT_EQ(base::read_file(path).value(), golden("default.toml"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigSave, FailedRenameLeavesTheTargetAlone) {
  TempDir dir;
  const auto path = dir / "config.toml";
  // A directory in the target's place makes the rename fail.
  std::filesystem::create_directories(path / "inner");
  auto saved = save(default_config(), path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory");  // the system's text, nothing added
  EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
  // The temporary file stays beside it; the next save replaces it.
  EXPECT_EQ(base::read_file(path.string() + ".tmp").value(), golden("default.toml"));
}

}  // namespace
}  // namespace nelvo::config
