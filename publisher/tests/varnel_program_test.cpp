// The varnel program itself: its start-up reaches the dialog, and a dialog
// that cannot prepare its sockets ends the program before any window.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <QString>

#include "test_support/programs.h"

namespace {

TEST(VarnelProgramTest, EndsSilentlyWhenItsUdpPortIsTaken) {
  const QString program = QString::fromStdString(test_support::BuiltProgram("publisher/varnel"));
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();

  // Another client already holds this host's port 8002.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8002);
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr), 1);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  QProcess varnel;
  varnel.setProcessChannelMode(QProcess::MergedChannels);
  varnel.start(program, {});
  ASSERT_TRUE(varnel.waitForStarted(5000));
  const bool finished = varnel.waitForFinished(10000);
  if (!finished) varnel.kill();
  ::close(holder);
  ASSERT_TRUE(finished) << "varnel kept running without its sockets";
  EXPECT_EQ(varnel.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(varnel.exitCode(), 0);
}

}  // namespace
