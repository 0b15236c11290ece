#include "config/load.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/child.hpp"

namespace nelvo::config {
namespace {

using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;

class ConfigLoad : public ::testing::Test {
 protected:
  TempDir data;
  ScopedEnv env{"ORLENDO_DATA_DIR", data.path()};
  std::filesystem::path file = config_path(data.path());
  std::filesystem::path backup = data / "config.toml.bak";

  void write(std::string_view bytes) { ASSERT_TRUE(base::write_atomic(file, bytes).has_value()); }
  std::string read(const std::filesystem::path& p) { return base::read_file(p).value_or("<missing>"); }
};

TEST_F(ConfigLoad, MissingFileGivesTheDefaultRecordQuietly) {
  base::log::Capture logs;
  EXPECT_EQ(load(data.path()), default_config());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(ConfigLoad, EmptyFileIsNormalised) {
  write("");
  base::log::Capture logs;
  const Config c = load(data.path());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(c.providers.models, (TextMap{{"openai", "gpt-4o"}}));
  EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(ConfigLoad, ReadableFileIsNormalised) {
  write("[app]\nmain_language = \"de\"\n");
  EXPECT_EQ(load(data.path()).app.main_language, "en");
}

TEST_F(ConfigLoad, UnreadableFilesAreKeptAsideByteForByte) {
  const std::string bad_files[] = {
      "[app\nappearance = 'dark'\n",           // syntax
      "[app]\nonboarding_done = 1\n",          // wrong type
      "[app]\naccent = \"a\"\naccent = \"b\"\n",  // repeated key
      "[app]\nappearance = \"\xFF\xFE\"\n",    // not UTF-8
  };
  for (const auto& bytes : bad_files) {
    SCOPED_TRACE(bytes);
    write(bytes);
    base::log::Capture logs;
    const Config c = load(data.path());
    EXPECT_EQ(c, default_config());  // not normalised: no "openai" model copied
    EXPECT_EQ(read(backup), bytes);
    EXPECT_EQ(read(file), bytes);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::Warn);
    EXPECT_EQ(records[0].target, "nelvo_lib::config");
    EXPECT_TRUE(records[0].message.starts_with("failed to load " + file.string() + ": ")) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("; using defaults"));
  }
}

TEST_F(ConfigLoad, AnOlderBackupIsReplaced) {
  ASSERT_TRUE(base::write_atomic(backup, "old backup").has_value());
  write("not toml = = =");
  load(data.path());
  EXPECT_EQ(read(backup), "not toml = = =");
  // Every load repeats the copy until a save replaces the file.
  ASSERT_TRUE(base::write_atomic(backup, "again").has_value());
  load(data.path());
  EXPECT_EQ(read(backup), "not toml = = =");
}

TEST_F(ConfigLoad, DirectoryInPlaceOfTheFileLogsBothWarnings) {
  std::filesystem::create_directories(file);
  base::log::Capture logs;
  EXPECT_EQ(load(data.path()), default_config());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].message.starts_with("failed to load ")) << records[0].message;
  EXPECT_TRUE(records[1].message.starts_with("failed to preserve unreadable config: ")) << records[1].message;
  EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST(ConfigPlatformPreset, SwitchesToTheHostedConnection) {
  Config c;
  for (const char* id : {"a", "b", "c"}) {
    CompatProfile p;
    p.id = id;
    c.compat.profiles.push_back(p);
  }
  c.memory = {true, "openai", "m"};
  c.providers.order = {"codex"};
  c.providers.disabled = {"pi"};
  c.providers.models = {{"openai", "gpt"}, {"compatible", "old"}};
  c.vision.provider = "gemini";
  c.tools.allowed = {"x"};
  Config before = c;

  apply_platform_preset(c, "https://hosted.example/", "host-model");
  EXPECT_TRUE(c.app.onboarding_done);
  EXPECT_EQ(c.models.stt_provider, "volcengine");
  EXPECT_EQ(c.models.stt_model, "volc.seedasr.sauc.duration");
  EXPECT_EQ(c.compat.active_profile_id, "platform");
  EXPECT_EQ(c.compat.name, "Orlendo");
  EXPECT_EQ(c.compat.base_url, "https://hosted.example//v1");  // nothing trimmed
  EXPECT_EQ(c.compat.api_mode, "chat");
  ASSERT_EQ(c.compat.profiles.size(), 1u);
  CompatProfile want;
  want.id = "platform";
  want.name = "Orlendo";
  want.base_url = "https://hosted.example//v1";
  want.api_mode = "chat";
  want.model = "host-model";
  want.models = {"host-model"};
  EXPECT_EQ(c.compat.profiles[0], want);
  EXPECT_EQ(c.providers.models, (TextMap{{"compatible", "host-model"}, {"openai", "gpt"}}));
  EXPECT_FALSE(c.memory.enabled);
  EXPECT_EQ(c.memory.provider, "openai");
  EXPECT_EQ(c.providers.order, before.providers.order);
  EXPECT_EQ(c.providers.disabled, before.providers.disabled);
  EXPECT_EQ(c.vision, before.vision);
  EXPECT_EQ(c.tools, before.tools);

  apply_platform_preset(c, "https://h", "");
  EXPECT_EQ(c.compat.profiles[0].model, "");
  EXPECT_TRUE(c.compat.profiles[0].models.empty());
  EXPECT_EQ(c.providers.models.at("compatible"), "");
}

}  // namespace
}  // namespace nelvo::config
