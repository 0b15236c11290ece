#include "keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/child.hpp"
#include "sys/fake/fake_folders.hpp"

namespace nelvo::keystore {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class KeyStore : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  testing::TempDir dir_;
  testing::ScopedEnv env_{"ORLENDO_DATA_DIR", dir_.path()};
  fs::path path_ = dir_ / "keys.json";
};

TEST_F(KeyStore, MissingFileIsAnEmptyStoreAndNothingIsWritten) {
  sys::fake::FakeFolders folders;
  Keystore store = load(folders);
  EXPECT_EQ(store.path, path_);
  EXPECT_EQ(status_json(store).dump(), R"({"keys":[]})");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(KeyStore, RoundTripWritesTheExactFormatWithPrivateModes) {
  Keystore store = load_from(path_);
  ASSERT_TRUE(save(store));
  EXPECT_EQ(read(path_), "{}");
  // A stale temporary file with wide permissions must not lend them to the next write.
  std::ofstream(dir_ / "keys.json.tmp") << "old";
  ::chmod((dir_ / "keys.json.tmp").c_str(), 0666);
  ASSERT_TRUE(set(store, "openai", "sk-\"quoted\"\n"));
  ASSERT_TRUE(set(store, "connection:abc", "k\u00e9y"));
  EXPECT_EQ(read(path_), "{\n  \"connection:abc\": \"k\u00e9y\",\n  \"openai\": \"sk-\\\"quoted\\\"\\n\"\n}");
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "keys.json.tmp"));
  Keystore again = load_from(path_);
  EXPECT_EQ(again.entries, store.entries);
  EXPECT_EQ(lookup(again, "openai"), "sk-\"quoted\"\n");
  EXPECT_EQ(lookup(again, "gemini"), std::nullopt);
  ASSERT_TRUE(remove(again, "openai"));
  ASSERT_TRUE(remove(again, "never-there"));
  EXPECT_EQ(load_from(path_).entries, (std::map<std::string, std::string>{{"connection:abc", "k\u00e9y"}}));
}

TEST_F(KeyStore, DuplicateMemberKeepsItsLastValue) {
  write(R"( {"openai": "first", "openai": "second"} )");
  EXPECT_EQ(lookup(load_from(path_), "openai"), "second");
  EXPECT_FALSE(fs::exists(dir_ / "keys.json.corrupt"));
}

TEST_F(KeyStore, UnparsableFileIsMovedAsideAndTheStoreStartsEmpty) {
  for (std::string text : {"", "[]", R"({"openai": 5})", R"({"openai": "sk-1"} trailing)", R"({"openai": "sk-secret)"}) {
    SCOPED_TRACE(text);
    std::ofstream(dir_ / "keys.json.corrupt") << "older";
    write(text);
    base::log::Capture logs;
    Keystore store = load_from(path_);
    EXPECT_TRUE(store.entries.empty());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(read(dir_ / "keys.json.corrupt"), text);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& rec = records[0];
    EXPECT_EQ(rec.target, "nelvo_lib::keystore");
    EXPECT_EQ(rec.message.rfind("keystore: " + path_.string() + " unreadable (", 0), 0u) << rec.message;
    EXPECT_NE(rec.message.find("); starting empty"), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find("sk-"), std::string::npos) << "a key reached the log: " << rec.message;
  }
}

TEST_F(KeyStore, UnreadableFileStaysWhereItIs) {
  fs::create_directory(path_);
  base::log::Capture logs;
  Keystore store = load_from(path_);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(fs::exists(dir_ / "keys.json.corrupt"));
  EXPECT_TRUE(logs.contains("keystore: cannot read " + path_.string() + ": Is a directory; starting empty"));
}

TEST_F(KeyStore, FailedSaveKeepsRecordAndFile) {
  Keystore store = load_from(path_);
  ASSERT_TRUE(set(store, "openai", "sk-1"));
  // A folder where the temporary file goes makes the write fail.
  fs::create_directory(dir_ / "keys.json.tmp");
  EXPECT_FALSE(set(store, "openai", "sk-2"));
  EXPECT_FALSE(set_or_remove(store, "gemini", "g"));
  EXPECT_FALSE(set_or_remove(store, "openai", std::nullopt));
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{"openai", "sk-1"}}));
  EXPECT_EQ(load_from(path_).entries, store.entries);
}

TEST_F(KeyStore, MaskShowsAtMostTheLastFourCharacters) {
  struct Case {
    std::string key;
    std::string masked;
  };
  for (const auto& c : std::vector<Case>{{"", "\u2026"},
                                         {"abcd", "\u2026"},
                                         {"abcde", "\u2026bcde"},
                                         {"sk-1234567890", "\u20267890"},
                                         {"\u00e9\u00e9\u00e9\u00e9", "\u2026"},
                                         {"x\u00e9\u4e2d\U0001F600\u00e9", "\u2026\u00e9\u4e2d\U0001F600\u00e9"}}) {
    EXPECT_EQ(mask(c.key), c.masked) << c.key;
  }
  Keystore store{path_, {{"zeta", "12345"}, {"Alpha", "k"}, {"alpha", "abcdef"}}};
  EXPECT_EQ(status_json(store).dump(), "{\"keys\":[[\"Alpha\",\"\u2026\"],[\"alpha\",\"\u2026cdef\"],[\"zeta\",\"\u20262345\"]]}");
}

}  // namespace
}  // namespace nelvo::keystore
