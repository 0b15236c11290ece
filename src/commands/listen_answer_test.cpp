#include "commands/listen_answer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.hpp"
#include "support/answer_fixture.hpp"

namespace nelvo::commands::listen {
namespace {

using testing::AnswerFixture;
using testing::wait_until;
using namespace std::chrono_literals;

void add_row(AnswerFixture& f, const std::string& speaker, const std::string& content) {
  f.app.exec(fmt::format("INSERT INTO transcripts (session_id, speaker, content, ts) VALUES ({}, '{}', '{}', 1)",
                         f.runtime()->session_id, speaker, content));
}

TEST(AnswerCommands, RefusalsBeforeAndOutsideListening) {
  AnswerFixture f;
  auto status = f.invoke("listen_answer_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(),
            R"({"session_id":null,"run":0,"revision":0,"state":"idle","question":"","response":"","provider":null,)"
            R"("model":null,"error":null,"queued":false,"image_count":0})");
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "请先开启语音");
  ASSERT_TRUE(f.invoke("listen_answer_stop"));
  EXPECT_TRUE(f.named("listen:answer").empty());
  f.start();
  f.app.set_gate(state::Gate::NeedsPermission);
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "请先完成模型设置");
  EXPECT_TRUE(f.invoke("listen_answer_status"));
  f.app.set_gate(state::Gate::Main);
  add_row(f, "me", "only mine");
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "尚未识别到新的语音问题");
  // After listening stopped the runtime stays for the stop command.
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "请先开启语音");
}

TEST(AnswerCommands, TranscriptModeAsksWhatTheyAskedSinceTheMark) {
  AnswerFixture f;
  f.start();
  add_row(f, "them", "A");
  add_row(f, "me", "B");
  add_row(f, "them", "C");
  f.fakes.providers[1]->segment(4000, "D", false, 1);  // the open system turn
  ASSERT_TRUE(f.fakes.providers[1]->drained());
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  EXPECT_EQ(f.record().question, "A\nC\nD");
  EXPECT_EQ(f.runtime()->answered_mark->load(), 3u);
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "尚未识别到新的语音问题");
  ASSERT_TRUE(f.settled("done"));
  // A new row of theirs is asked alone; while it is answered the next one queues.
  f.latch.hold();
  add_row(f, "them", "E");
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  EXPECT_EQ(f.record().question, "E");
  add_row(f, "them", "F");
  ASSERT_TRUE(f.invoke("listen_answer_now"));
  EXPECT_TRUE(f.record().queued);
  f.latch.open();
  ASSERT_TRUE(wait_until([&] { return f.record().question == "F" && f.record().state == "done"; }));
}

std::string jpeg_b64() { return base::crypto::base64_encode(std::string("\xFF\xD8\xFF\xE0 jpeg", 9)); }

TEST(TypedQuestion, LimitsAndChecksInOrder) {
  AnswerFixture f;
  shell::Json shot = {{"name", "a.jpg"}, {"jpegBase64", jpeg_b64()}};
  shell::Json png = {{"name", "b.png"}, {"jpegBase64", base::crypto::base64_encode("\x89PNG\r\n")}};
  std::string chinese;
  for (int i = 0; i < 20'000; ++i) chinese += "问";
  struct Case {
    std::string name;
    std::string text;
    shell::Json attachments;
    std::string error;  // empty: accepted
  } cases[] = {
      {"too long", chinese + "a", nullptr, "问题不能超过20000个字符"},
      {"blank", " \n\t", nullptr, "请先输入问题或截图"},
      {"six screenshots", "q", shell::Json::array({shot, shot, shot, shot, shot, shot}), "最多发送5张截图"},
      {"not a jpeg", "q", shell::Json::array({shot, png}), "截图格式或大小无效，请重新选择"},
      {"not base64", "q", shell::Json::array({{{"name", "c.jpg"}, {"jpegBase64", "***"}}}), "截图格式或大小无效，请重新选择"},
  };
  f.app.set_gate(state::Gate::NeedsPermission);  // the gate comes after the text and screenshot checks
  for (const auto& c : cases) EXPECT_EQ(f.send(c.text, c.attachments).error(), c.error) << c.name;
  EXPECT_EQ(f.send("q").error(), "请先完成模型设置");
  auto bad_type = f.app.invoke("listen_answer_send", {{"text", 5}});
  ASSERT_FALSE(bad_type);
  EXPECT_NE(bad_type.error().find("invalid args `text` for command `listen_answer_send`"), std::string::npos);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions"), 0);

  f.app.set_gate(state::Gate::Main);
  auto reply = f.send(chinese);  // exactly 20,000 characters pass
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(f.settled("done"));
  auto shots = f.send("  ", shell::Json::array({shot, shot, shot, shot, shot}));
  ASSERT_TRUE(shots) << shots.error();
  EXPECT_EQ((*shots)["question"], "请根据截图内容回答问题。");
  EXPECT_EQ((*shots)["image_count"], 5);
  ASSERT_TRUE(f.settled("done"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments"), 5);
  auto images = f.chat_requests().back()["messages"].back()["content"];
  ASSERT_TRUE(images.is_array());
  EXPECT_EQ(images.size(), 6u);  // the text, then one image per screenshot

  // Screenshots that cannot be stored fail the run; the question stays stored
  // (in a new session, whose history holds no screenshots to read).
  ASSERT_TRUE(f.invoke("listen_reset"));
  std::filesystem::remove_all(std::filesystem::path(f.app.data->path()) / "attachments");
  std::ofstream(std::filesystem::path(f.app.data->path()) / "attachments") << "not a folder";
  ASSERT_TRUE(f.send("with a shot", shell::Json::array({shot})));
  ASSERT_TRUE(f.settled("error"));
  EXPECT_EQ(f.record().error, "无法保存截图，请检查本地存储后重试");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE content = 'with a shot'"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments"), 5);
}

TEST(TypedQuestion, AnswerOnlySessions) {
  AnswerFixture f;
  f.app.exec("INSERT INTO sessions (type, started_at, last_active_at, session_token) VALUES ('listen', 1, 1, 'old')");
  auto first = f.send("first");
  ASSERT_TRUE(first) << first.error();
  const int64_t session = (*first)["session_id"].get<int64_t>();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE session_token = 'old' AND ended_at IS NOT NULL"), 1);
  EXPECT_TRUE(f.runtime()->stop->load());
  EXPECT_FALSE(f.runtime()->recorder->recorder);
  ASSERT_TRUE(f.settled("done"));
  EXPECT_EQ(f.invoke("listen_answer_now").error(), "请先开启语音");
  f.latch.hold();
  auto second = f.send("second");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["session_id"], session);
  EXPECT_EQ(f.send("third").error(), "当前回答尚未结束，请等待完成或先停止");
  f.latch.open();
  ASSERT_TRUE(f.settled("done"));
  ASSERT_TRUE(f.invoke("listen_reset"));
  auto fresh = f.send("after reset");
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)["session_id"], session);
  ASSERT_TRUE(f.settled("done"));
  f.app.exec("DELETE FROM sessions WHERE id = " + std::to_string((*fresh)["session_id"].get<int64_t>()));
  auto replaced = f.send("after delete");
  ASSERT_TRUE(replaced);
  const auto id = std::to_string((*replaced)["session_id"].get<int64_t>());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE id = " + id), 1);  // a new row, not the deleted one
}

}  // namespace
}  // namespace nelvo::commands::listen
