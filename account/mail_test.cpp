#include "account/mail.hpp"

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/socket_probe.hpp"

namespace nelvo::account {
namespace {

// The program restarts by exec and starts other programs while a reset code
// may be going out: the mail server's connection stays with this image.
TEST(AccountMail, AChildInheritsNoMailServerConnection) {
  testing::TempDir dir;
  // Accepts and never greets, so the client waits connected.
  testing::HoldingPeer server(testing::HoldingPeer::Answer::Nothing);
  SmtpSettings smtp;
  smtp.url = "smtp://127.0.0.1:" + std::to_string(server.port());
  smtp.from = "noreply@example.com";
  ResetMail mail(dir.path(), smtp, [](const std::string&) { return true; });
  ASSERT_TRUE(mail.send(MailKind::Reset, "m@example.com", "ABCD-EFGH-JKLM", 0));
  ASSERT_TRUE(server.wait_connections(1));
  auto ends = testing::client_sockets_to(server.port());
  ASSERT_FALSE(ends.empty());
  auto inherited = testing::sockets_a_child_inherits();
  for (uint64_t inode : ends) EXPECT_FALSE(inherited.count(inode)) << "socket " << inode;
  mail.stop();
}

}  // namespace
}  // namespace nelvo::account
