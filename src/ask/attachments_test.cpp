#include "ask/attachments.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "storage/sessions.hpp"
#include "support/child.hpp"

namespace nelvo::ask {
namespace {

namespace fs = std::filesystem;
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "pixels";

TEST(AskAttachments, DecodingChecksSizeThenBase64ThenTheJpegStart) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  const std::string b64 = base::crypto::base64_encode(kJpeg);
  for (const auto& c : std::vector<Case>{
           {b64, ""},
           {" \n" + b64 + "\t ", ""},
           {std::string(kMaxAttachmentBase64 + 1, 'A'), "Attachment \"s.jpg\" is too large"},
           {"abc", "Attachment \"s.jpg\" isn't valid base64"},
           {b64.substr(0, b64.size() - 4) + "!!!!", "Attachment \"s.jpg\" isn't valid base64"},
           {base::crypto::base64_encode("\x89PNG\r\n"), "Attachment \"s.jpg\" isn't a JPEG image"},
           {base::crypto::base64_encode("\xFF\xD8"), "Attachment \"s.jpg\" isn't a JPEG image"},
           {"", "Attachment \"s.jpg\" isn't a JPEG image"},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = decode_attachment("s.jpg", c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->jpeg, kJpeg);
      EXPECT_EQ(r->name, "s.jpg");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Exactly at the limit the size passes and the content decides.
  EXPECT_EQ(decode_attachment("s.jpg", std::string(kMaxAttachmentBase64, 'A')).error(),
            "Attachment \"s.jpg\" isn't a JPEG image");
}

struct Store {
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  storage::DatabaseHandle db = *storage::open_at(dir.path());
  fs::path folder = dir / "attachments";
  int64_t session = *storage::session_get_or_create_active(*db, "ask");
  std::string token = (*storage::load_session_incarnation(*db, session))->session_token;
  int64_t message = **storage::verify_and_touch_session(*db, session, token, "user", "q", {});

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }
  int64_t rows() {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT COUNT(*) FROM message_attachments");
    (void)stmt->step();
    return stmt->get<int64_t>(0).value();
  }
};

TEST(AskAttachments, SavedFilesArePrivateAndNamedByTheProgram) {
  Store s;
  auto saved = attachments::save_attachments(*s.db, s.session, s.token, s.message, s.folder,
                                             {{"../../etc/evil.jpg", kJpeg}, {"b.jpg", kJpeg + "2"}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->rows.size(), 2u);
  EXPECT_EQ(saved->images, (std::vector<std::string>{kJpeg, kJpeg + "2"}));
  EXPECT_EQ(saved->rows[0].name, "../../etc/evil.jpg");
  EXPECT_EQ(saved->rows[1].position, 1);
  EXPECT_EQ(saved->rows[1].bytes, static_cast<int64_t>(kJpeg.size() + 1));
  EXPECT_EQ(saved->rows[0].mime, "image/jpeg");
  for (const auto& row : saved->rows) {
    fs::path p = row.path;
    EXPECT_EQ(p.parent_path(), s.folder);
    EXPECT_EQ(p.extension(), ".jpg");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(s.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(base::read_file(saved->rows[1].path).value(), kJpeg + "2");
  EXPECT_EQ(attachments::read_stored_image(s.folder, saved->rows[0].path).value(), kJpeg);
  EXPECT_EQ(s.rows(), 2);

  ASSERT_TRUE(attachments::remove_message_files(*s.db, s.session, s.token, s.message, s.folder));
  EXPECT_TRUE(s.files().empty());
  EXPECT_FALSE(attachments::remove_message_files(*s.db, s.session, "WRONG", s.message, s.folder));
}

TEST(AskAttachments, AFailedSaveLeavesNeitherFilesNorRows) {
  struct Case {
    const char* name;
    bool other_token;
    bool other_message;
  };
  for (const Case& c : {Case{"session replaced", true, false}, Case{"message of another session", false, true}}) {
    SCOPED_TRACE(c.name);
    Store s;
    int64_t message = s.message;
    if (c.other_message) {
      int64_t other = *storage::session_get_or_create_active(*s.db, "listen");
      auto other_token = (*storage::load_session_incarnation(*s.db, other))->session_token;
      message = **storage::verify_and_touch_session(*s.db, other, other_token, "user", "x", {});
    }
    auto saved = attachments::save_attachments(*s.db, s.session, c.other_token ? "OTHER" : s.token, message,
                                               s.folder, {{"a.jpg", kJpeg}, {"b.jpg", kJpeg}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "The session changed before its attachments could be saved");
    EXPECT_TRUE(s.files().empty());
    EXPECT_EQ(s.rows(), 0);
  }
}

TEST(AskAttachments, OnlyFilesOfTheFolderAreReadOrRemoved) {
  Store s;
  ASSERT_TRUE(base::write_atomic(s.dir / "outside.jpg", kJpeg));
  EXPECT_FALSE(attachments::read_stored_image(s.folder, (s.dir / "outside.jpg").string()));
  fs::create_directories(s.folder);
  EXPECT_FALSE(attachments::read_stored_image(s.folder, (s.folder / ".." / "outside.jpg").string()));
  ASSERT_TRUE(s.db->lock()->run("INSERT INTO message_attachments (message_id, name, path, mime, bytes, position)"
                                " VALUES (?1, 'x', ?2, 'image/jpeg', 1, 0)",
                                s.message, (s.dir / "outside.jpg").string()));
  ASSERT_TRUE(attachments::remove_message_files(*s.db, s.session, s.token, s.message, s.folder));
  EXPECT_TRUE(fs::exists(s.dir / "outside.jpg"));
}

}  // namespace
}  // namespace nelvo::ask
