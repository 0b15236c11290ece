// The section's own files: choices.toml as the service writes and reads it,
// and the section's keys written into keys.toml line by line.
#include "account/choices.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <iostream>

#include "account/key_file.hpp"
#include "base/fs.hpp"
#include "support/child.hpp"

namespace nelvo::account {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(AccountChoices, WrittenChoicesReadBackTheSameAndReSaveByteForByte) {
  testing::TempDir dir;
  const auto file = dir / kChoicesFile;
  Choices c;
  c.ollama_url = "http://127.0.0.1:11500";
  c.upstreams = {{"openai", "openai", "", {}},
                 {"compatible-2", "compatible", "http://127.0.0.1:8000/v1", {"text \"model\"", "模型-二"}}};
  c.vision_models = {"llava:7b"};
  c.speech = ChosenSpeech{"whisper", "", "ggml-base.bin"};
  ASSERT_TRUE(write_choices(file, c));
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = read_choices(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, c);
  auto bytes = base::read_file(file);
  EXPECT_EQ(*bytes, choices_text(*read));
  // A missing file is no choice at all.
  EXPECT_EQ(*read_choices(dir / "absent.toml"), Choices{});
}

TEST(AccountChoices, AHandEditedFileThatCannotBeUsedNamesItsLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[[upstream]]\nid = \"x\"\nkind = \"mystery\"\n", "choices.toml line 1: kind must be"},
      {"[[upstream]]\nid = \"Bad Id\"\nkind = \"openai\"\n", "choices.toml line 1: id must be"},
      {"[[upstream]]\nid = \"a\"\nkind = \"compatible\"\n", "a compatible upstream needs base_url"},
      {"[[upstream]]\nid = \"a\"\nkind = \"openai\"\n[[upstream]]\nid = \"a\"\nkind = \"gemini\"\n", "line 4: id a is used twice"},
      {"[speech]\nrecognizer = \"loud\"\n", "recognizer must be"},
      {"[models]\nvision = \"llava\"\n", "choices.toml line 2: vision must be a list of texts"},
      {"[ollama]\nbase_url = 11434\n", "choices.toml line 2: base_url must be a text"},
      {"[speech\nrecognizer = \"none\"\n", "choices.toml line 1"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(base::write_atomic(dir / kChoicesFile, c.text));
    auto read = read_choices(dir / kChoicesFile);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
  }
}

TEST(AccountChoices, TheSectionsKeysChangeOnlyTheirOwnLines) {
  testing::TempDir dir;
  const auto keys = dir / "keys.toml";
  const std::string operators = "# the operator's keys\nopenai = \"sk-operator\"  # team account\n\nsmtp = \"mail-pass\"\n";
  ASSERT_TRUE(base::write_atomic(keys, operators, 0600));

  ASSERT_TRUE(set_key(keys, "chosen-openai", "sk-first"));
  EXPECT_EQ(*base::read_file(keys), operators + "chosen-openai = \"sk-first\"\n");
  ASSERT_TRUE(set_key(keys, "chosen-openai", "sk-\"second\""));
  EXPECT_EQ(*base::read_file(keys), operators + "chosen-openai = \"sk-\\\"second\\\"\"\n");
  ASSERT_TRUE(set_key(keys, "chosen-deepgram", "dg"));
  ASSERT_TRUE(remove_key(keys, "chosen-openai"));
  EXPECT_EQ(*base::read_file(keys), operators + "chosen-deepgram = \"dg\"\n");
  ASSERT_TRUE(remove_key(keys, "never-there"));
  EXPECT_EQ(mode_of(keys), 0600u);

  // A new file is private from its first byte.
  ASSERT_TRUE(set_key(dir / "fresh.toml", "chosen-gemini", "g"));
  EXPECT_EQ(mode_of(dir / "fresh.toml"), 0600u);

  // A file that does not parse is left as it is, and so is one given a key with a line break.
  const std::string broken = "openai = \"unterminated\n";
  ASSERT_TRUE(base::write_atomic(dir / "broken.toml", broken, 0600));
  auto refused = set_key(dir / "broken.toml", "chosen-openai", "sk");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("broken.toml line 1"), std::string::npos) << refused.error();
  EXPECT_FALSE(set_key(keys, "chosen-openai", "sk\nopenai = \"stolen\""));
  EXPECT_EQ(*base::read_file(dir / "broken.toml"), broken);
  EXPECT_EQ(*base::read_file(keys), operators + "chosen-deepgram = \"dg\"\n");
}

TEST(AccountChoices, KeysShowOnlyTheirLastFourCharacters) {
  EXPECT_EQ(masked_key("sk-proj-abcdefgh1234"), "••••1234");
  EXPECT_EQ(masked_key("密钥密钥密钥密钥尾巴四字"), "••••尾巴四字");
  // Four of eight would be half the key.
  EXPECT_EQ(masked_key("12345678"), "••••");
  EXPECT_EQ(masked_key(""), "••••");
  EXPECT_TRUE(is_chosen_key_name(chosen_key_name("compatible-3")));
  EXPECT_FALSE(is_chosen_key_name("openai"));
  EXPECT_FALSE(is_chosen_key_name("chosen-"));
}

constexpr const char* kWriterEnv = "NELVO_CHOICES_WRITER";

// Saves both of the section's files with the disk giving out half way (a
// file-size limit: the same cut as a kill in the middle of a write).
TEST(AccountChoices, CutWriterChildRun) {
  const char* dir = std::getenv(kWriterEnv);
  if (!dir) GTEST_SKIP() << "runs only as the child of AccountChoices.ASaveCutShortLeavesTheOldFile";
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{100'000, 100'000};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string value(200'000, 'n');
  auto key = set_key(std::filesystem::path(dir) / "keys.toml", "chosen-openai", value);
  Choices c;
  c.upstreams = {{"compatible-1", "compatible", "http://127.0.0.1:8000/v1", std::vector<std::string>(5000, "a-long-model-name")}};
  auto choices = write_choices(std::filesystem::path(dir) / kChoicesFile, c);
  std::cerr << "keys " << (key ? "saved" : "refused") << ", choices " << (choices ? "saved" : "refused") << std::endl;
}

TEST(AccountChoices, ASaveCutShortLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string keys = "# the operator's\nsmtp = \"mail-pass\"\nchosen-openai = \"sk-old\"\n";
  ASSERT_TRUE(base::write_atomic(dir / "keys.toml", keys, 0600));
  Choices old;
  old.ollama_url = "http://127.0.0.1:11500";
  ASSERT_TRUE(write_choices(dir / kChoicesFile, old));
  const std::string choices = *base::read_file(dir / kChoicesFile);

  testing::Child writer({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=AccountChoices.CutWriterChildRun"},
                        {{kWriterEnv, dir.path()}});
  ASSERT_TRUE(writer.wait(std::chrono::seconds(60)));
  EXPECT_NE(writer.stderr_text().find("keys refused, choices refused"), std::string::npos) << writer.stderr_text();
  // (compared, not printed: a torn file is some 100 kB)
  auto now = base::read_file(dir / "keys.toml");
  EXPECT_TRUE(now && *now == keys) << "keys.toml is " << (now ? now->size() : 0) << " bytes";
  EXPECT_EQ(mode_of(dir / "keys.toml"), 0600u);
  now = base::read_file(dir / kChoicesFile);
  EXPECT_TRUE(now && *now == choices) << "choices.toml is " << (now ? now->size() : 0) << " bytes";
}

}  // namespace
}  // namespace nelvo::account
