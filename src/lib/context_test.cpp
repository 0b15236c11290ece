#include "lib/context.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base/compress.hpp"
#include "base/log.hpp"
#include "shell/serve.hpp"
#include "support/child.hpp"

namespace nelvo::lib::context {
namespace {
namespace fs = std::filesystem;

// A small asset record like the generated one, compressed here.
class FixtureAssets {
 public:
  explicit FixtureAssets(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [path, bytes] : files) {
      paths_.push_back(path);
      packed_.push_back(bytes == "<corrupt>" ? bytes : *base::compress::brotli_compress(bytes));
    }
    for (size_t i = 0; i < paths_.size(); ++i) entries_.push_back({paths_[i], packed_[i]});
    record_ = {entries_, {}};
  }
  const EmbeddedAssets& record() const { return record_; }

 private:
  std::vector<std::string> paths_, packed_;
  std::vector<EmbeddedAsset> entries_;
  EmbeddedAssets record_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

FixtureAssets& fixture() {
  static FixtureAssets assets({
      {"/index.html", "<html>page</html>"},
      {"/about.html", "<html>about</html>"},
      {"/docs/index.html", "<html>docs</html>"},
      {"/assets/index-AbC.js", "console.log(1)"},
      {"/assets/index-AbC.css", "body{}"},
      {"/hunyuan.svg", "<svg/>"},
      {"/orlendo-icon.png", kPng},
      {"/fonts/galada.woff2", "wOF2 font"},
      {"/assets/manrope.woff2", "wOFF font"},
      {"/broken.js", "<corrupt>"},
  });
  return assets;
}

TEST(ContextAssets, ServesPagesWithFallbacksAndTypes) {
  struct Case {
    const char* target;
    const char* served;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html?view=bar", "/index.html", "text/html"},
      {"/index.html?view=region#x", "/index.html", "text/html"},
      {"/bar", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-AbC.js", "/assets/index-AbC.js", "text/javascript"},
      {"/assets/index-AbC.css", "/assets/index-AbC.css", "text/css"},
      {"/hunyuan.svg", "/hunyuan.svg", "image/svg+xml"},
      {"/hun%79uan.svg", "/hunyuan.svg", "image/svg+xml"},
      {"/orlendo-icon.png", "/orlendo-icon.png", "image/png"},
      {"/fonts/galada.woff2", "/fonts/galada.woff2", "application/font-woff"},
      {"/assets/manrope.woff2", "/assets/manrope.woff2", "application/font-woff"},
      {"/broken.js", "/index.html", "text/html"},  // an undecodable stream counts as absent
      {"/../etc/passwd", "/index.html", "text/html"},
  };
  auto table = make_asset_table(fixture().record());
  for (const auto& c : cases) {
    auto reply = shell::serve_page(*table, c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.path, c.served) << c.target;
    EXPECT_EQ(reply.content_type, c.type) << c.target;
  }
  EXPECT_EQ(shell::serve_page(*table, "/index.html?view=bar").body, shell::serve_page(*table, "/x?view=region").body);
  EXPECT_EQ(shell::serve_page(*table, "/orlendo-icon.png").body, kPng);
}

TEST(ContextAssets, MissingPageDocumentIs404) {
  FixtureAssets assets({{"/a.js", "x"}, {"/b.js", "y"}});
  auto table = make_asset_table(assets.record());
  EXPECT_EQ(shell::serve_page(*table, "/nothing").status, 404);
  EXPECT_EQ(table->get("/a.js"), "x");
  EXPECT_EQ(table->get("/a"), std::nullopt);
}

// The generated table lists every file the page document refers to.
TEST(ContextAssets, EmbeddedTableHoldsWhatThePageRefersTo) {
  auto table = make_asset_table(embedded_assets());
  auto index = table->get("/index.html");
  if (!index) GTEST_SKIP() << "web/dist was not built";
  int refs = 0;
  for (const std::string attr : {"src=\"/", "href=\"/"}) {
    for (size_t at = index->find(attr); at != std::string::npos; at = index->find(attr, at + 1), ++refs) {
      size_t start = at + attr.size() - 1;
      std::string path = index->substr(start, index->find('"', start) - start);
      EXPECT_TRUE(table->get(path)) << path;
    }
  }
  EXPECT_GE(refs, 2);
  EXPECT_TRUE(table->get("/hunyuan.svg"));
}

bool page_present(const void* at) {
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  auto offset = static_cast<off_t>(reinterpret_cast<uintptr_t>(at) / page * sizeof entry);
  bool read = fd >= 0 && pread(fd, &entry, sizeof entry, offset) == sizeof entry;
  if (fd >= 0) close(fd);
  EXPECT_TRUE(read);
  return entry >> 63;
}

// The program keeps no page of the streams it has read mapped; a fixture's
// streams on the heap are left alone.
TEST(ContextAssets, ReadStreamsLeaveTheProgramsMapping) {
  const auto& record = embedded_assets();
  auto largest = std::max_element(record.assets.begin(), record.assets.end(),
                                  [](const auto& a, const auto& b) { return a.brotli.size() < b.brotli.size(); });
  if (largest == record.assets.end() || largest->brotli.size() < 64 * 1024) GTEST_SKIP() << "web/dist was not built";
  auto table = make_asset_table(record);
  const char* middle = largest->brotli.data() + largest->brotli.size() / 2;
  auto expected = base::compress::brotli_decompress(largest->brotli);
  ASSERT_TRUE(expected);
  ASSERT_TRUE(page_present(middle));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(table->get(std::string(largest->path)), *expected);
    EXPECT_FALSE(page_present(middle));
  }
  FixtureAssets assets({{"/big.js", std::string(256 * 1024, 'a') + "end"}});
  auto fixture_table = make_asset_table(assets.record());
  for (int round = 0; round < 2; ++round) EXPECT_EQ(fixture_table->get("/big.js")->substr(256 * 1024), "end");
}

TEST(ContextBuild, IdentityPackageAndIcon) {
  auto ctx = build_context(embedded_assets());
  EXPECT_EQ(ctx.configuration.product_name, "Orlendo");
  EXPECT_EQ(ctx.configuration.version, "1.0.5");
  EXPECT_EQ(ctx.configuration.identifier, "com.orlendo.desktop");
  EXPECT_EQ(ctx.configuration.deep_link_schemes, std::vector<std::string>{"orlendo"});
  EXPECT_EQ(ctx.package.package_name, "orlendo-desktop");
  EXPECT_EQ((std::array{ctx.package.major, ctx.package.minor, ctx.package.patch}), (std::array{1, 0, 5}));
  if (!ctx.assets->get("/orlendo-icon.png")) GTEST_SKIP() << "web/dist was not built";
  ASSERT_TRUE(ctx.default_icon);
  EXPECT_EQ(ctx.default_icon->width, 128);
  EXPECT_EQ(ctx.default_icon->height, 128);
  EXPECT_EQ(ctx.default_icon->rgba.size(), 128u * 128u * 4u);
}

TEST(ContextBuild, UndecodableIconIsAWarningOnly) {
  FixtureAssets assets({{"/index.html", "x"}, {"/orlendo-icon.png", kPng}});
  base::log::Capture capture;
  auto ctx = build_context(assets.record());
  EXPECT_FALSE(ctx.default_icon);
  EXPECT_TRUE(capture.contains("failed to load the default window icon from the application icon resource: "));
}

class ContextAssetProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    account = home / ".orlendo-commercial/accounts/0123456789abcdef0123456789abcdef";
    fs::create_directories(account / "audios");
    fs::create_directories(account / "attachments");
    fs::create_directories(home / "other");
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
    write(account / "audios/a.wav", bytes);
    write(account / "attachments/p.jpg", "jpeg");
    write(home / "other/secret.txt", "secret");
    fs::create_symlink(home / "other/secret.txt", account / "audios/link.wav");
    fs::create_directory_symlink(home / "other", account / "attachments/dir");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  shell::AssetScope scope() {
    auto ctx = build_context(fixture().record());
    return shell::AssetScope(ctx.configuration.asset_scope, ctx.configuration.asset_scope_deny, home);
  }
  testing::TempDir dir;
  fs::path home = fs::path(dir.path()) / "home";
  fs::path account;
};

TEST_F(ContextAssetProtocol, StatusByScopeAndFile) {
  auto s = scope();
  std::string acc = account.string();
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {acc + "/audios/a.wav", 200},
      {acc + "/attachments/p.jpg", 200},
      {acc + "/AUDIOS/a.wav", 403},  // letter case counts: another folder on Linux
      {(home / ".orlendo-commercial/accounts/a/b/audios/a.wav").string(), 403},  // `*` is one folder name
      {acc + "/audios/missing.wav", 404},
      {(home / "other/secret.txt").string(), 403},
      {acc + "/audios/../../../../other/secret.txt", 403},
      {acc + "/audios/link.wav", 403},            // a link out of the folder
      {acc + "/attachments/dir/secret.txt", 403},  // a linked folder
      {acc + "/config.toml", 403},
      {"relative/a.wav", 403},
  };
  for (const auto& c : cases) {
    auto reply = shell::plan_asset_file(s, c.path, std::nullopt);
    EXPECT_EQ(reply.status, c.status) << c.path;
  }
  auto ok = shell::plan_asset_file(s, acc + "/audios/a.wav", std::nullopt);
  EXPECT_EQ(ok.content_type, "audio/wav");
  EXPECT_EQ(shell::read_planned(ok)->size(), 100u);

  base::log::Capture capture;
  shell::plan_asset_file(s, (home / "other/secret.txt").string(), std::nullopt);
  EXPECT_TRUE(capture.contains("asset protocol not configured to allow the path: " + (home / "other/secret.txt").string()));
}

TEST_F(ContextAssetProtocol, PercentEncodedPathsAreDecodedBeforeMatching) {
  auto s = scope();
  std::string acc = account.string();
  EXPECT_EQ(shell::plan_asset_file(s, acc + "/audios/%61.wav", std::nullopt).status, 200);
  EXPECT_EQ(shell::plan_asset_file(s, acc + "/audios/%2e%2e/%2e%2e/%2e%2e/%2e%2e/other/secret.txt", std::nullopt).status,
            403);
}

TEST_F(ContextAssetProtocol, RangesAnswer206) {
  auto s = scope();
  std::string wav = account.string() + "/audios/a.wav";
  struct Case {
    const char* range;
    int status;
    uint64_t first;
    uint64_t length;
    const char* content_range;
  } cases[] = {
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/100"},
      {"bytes=90-", 206, 90, 10, "bytes 90-99/100"},
      {"bytes=-5", 206, 95, 5, "bytes 95-99/100"},
      {"bytes=0-1000", 206, 0, 100, "bytes 0-99/100"},
      {"bytes=200-", 416, 0, 0, "bytes */100"},
      {"items=1-2", 200, 0, 100, ""},
  };
  for (const auto& c : cases) {
    auto reply = shell::plan_asset_file(s, wav, c.range);
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.content_range, c.content_range) << c.range;
    if (reply.status == 416) continue;
    EXPECT_EQ(reply.offset, c.first) << c.range;
    auto bytes = shell::read_planned(reply);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), c.length) << c.range;
    EXPECT_EQ(static_cast<uint64_t>(static_cast<unsigned char>(bytes->front())), c.first) << c.range;
  }
}

TEST_F(ContextAssetProtocol, AllowedDirectoryCoversAMovedDataDirectory) {
  auto s = scope();
  fs::path moved = fs::path(dir.path()) / "data/accounts/k/audios";
  fs::create_directories(moved);
  write(moved / "r.wav", "x");
  EXPECT_EQ(shell::plan_asset_file(s, (moved / "r.wav").string(), std::nullopt).status, 403);
  ASSERT_TRUE(s.allow_directory(moved));
  EXPECT_EQ(shell::plan_asset_file(s, (moved / "r.wav").string(), std::nullopt).status, 200);
  EXPECT_EQ(shell::plan_asset_file(s, (moved.parent_path() / "keys.json").string(), std::nullopt).status, 403);
  EXPECT_EQ(shell::plan_asset_file(s, moved.string() + "-other/r.wav", std::nullopt).status, 403);
}

// A folder is an exact path: pattern characters in its name match only
// themselves, and a folder that cannot be allowed says why.
TEST_F(ContextAssetProtocol, AllowedDirectoryIsAnExactPath) {
  auto s = scope();
  fs::path data = fs::path(dir.path()) / "da*ta";
  for (const char* name : {"da*ta/audios", "daXta/audios", "da*ta/AUDIOS"}) {
    fs::create_directories(fs::path(dir.path()) / name);
    write(fs::path(dir.path()) / name / "r.wav", "x");
  }
  ASSERT_TRUE(s.allow_directory(data / "audios"));
  EXPECT_EQ(shell::plan_asset_file(s, (data / "audios/r.wav").string(), std::nullopt).status, 200);
  EXPECT_EQ(shell::plan_asset_file(s, dir.path() + "/daXta/audios/r.wav", std::nullopt).status, 403);
  EXPECT_EQ(shell::plan_asset_file(s, (data / "AUDIOS/r.wav").string(), std::nullopt).status, 403);

  fs::create_directory_symlink(fs::path(dir.path()) / "loop", fs::path(dir.path()) / "loop");
  for (const char* bad : {"relative/audios", ""}) EXPECT_FALSE(s.allow_directory(bad)) << bad;
  auto looping = s.allow_directory(fs::path(dir.path()) / "loop" / "audios");
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().find("Too many levels of symbolic links"), std::string::npos) << looping.error();
}

TEST(ContextGrants, CatalogueAndGrantTableShape) {
  auto perms = page_permissions();
  struct Area {
    const char* name;
    size_t operations;
    size_t defaults;
  } areas[] = {
      {"app", 18, 8},        {"event", 4, 4},      {"image", 5, 5},          {"menu", 22, 22},
      {"path", 9, 9},        {"resources", 1, 1},  {"tray", 16, 16},         {"webview", 18, 4},
      {"window", 81, 28},    {"deep_link", 4, 1},  {"global_shortcut", 5, 0}, {"notification", 16, 16},
      {"opener", 3, 2},
  };
  for (const auto& a : areas) {
    auto it = std::find_if(perms.catalogue.begin(), perms.catalogue.end(), [&](auto& x) { return x.name == a.name; });
    ASSERT_NE(it, perms.catalogue.end()) << a.name;
    EXPECT_EQ(it->operations.size(), a.operations) << a.name;
    EXPECT_EQ(it->default_set.size(), a.defaults) << a.name;
  }
  EXPECT_EQ(perms.grants.size(), 120u);
  size_t doubled = 0;
  for (const auto& [op, grants] : perms.grants) {
    ASSERT_TRUE(grants.size() == 1 || grants.size() == 2) << op;
    doubled += grants.size() == 2;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local_only) << op;
      EXPECT_EQ(g.window_patterns, std::vector<std::string>{"*"}) << op;
    }
  }
  EXPECT_EQ(doubled, 32u);
}

TEST(ContextGrants, AccessDecisions) {
  auto perms = page_permissions();
  struct Case {
    const char* op;
    const char* label;
    bool own_page;
    bool allowed;
  } cases[] = {
      {"app:version", "bar", true, true},
      {"app:version", "a-label-made-at-run-time", true, true},
      {"window:set_title", "prefs", true, true},
      {"window:start_dragging", "bar", true, true},
      {"window:set_card_shape", "alert", true, true},
      {"window:composited", "prefs", true, true},
      {"event:listen", "alert", true, true},
      {"opener:open_url", "bar", true, true},
      {"deep_link:get_current", "bar", true, true},
      {"app:version", "bar", false, false},  // a page of another origin
      {"window:close", "bar", true, false},
      {"window:hide", "bar", true, false},
      {"window:set_position", "bar", true, false},
      {"window:set_size", "bar", true, false},
      {"window:minimize", "bar", true, false},
      {"global_shortcut:register", "prefs", true, false},
      {"opener:open_path", "bar", true, false},
      {"app:exit", "bar", true, false},
      {"no:such_op", "bar", true, false},
  };
  for (const auto& c : cases) {
    auto r = shell::check_access(perms, c.op, c.label, c.own_page);
    EXPECT_EQ(r.has_value(), c.allowed) << c.op << " " << c.label;
    if (!r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.op + " not allowed by ACL");
    }
  }
}

TEST(ContextGrants, OpenerScope) {
  auto scope = page_permissions().opener_scope;
  for (const char* url : {"mailto:a@b.example", "tel:+123", "http://example.com/x", "https://a.example/b?c"}) {
    EXPECT_TRUE(shell::check_open_url(scope, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "HTTPS://a.example", "javascript:alert(1)", "ftp://x"}) {
    auto r = shell::check_open_url(scope, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
}

}  // namespace
}  // namespace nelvo::lib::context
