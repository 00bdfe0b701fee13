// The varnel program itself: its start-up reaches the dialog, and a dialog
// that cannot prepare its sockets ends the program before any window.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "test_support/child_process.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"

namespace {

using namespace std::chrono_literals;

TEST(VarnelProgramTest, EndsSilentlyWhenItsUdpPortIsTaken) {
  // Another client already holds this host's port 8002.
  const test_support::Fd holder =
      test_support::BoundSocket(SOCK_DGRAM, test_support::Address("127.0.0.2", 8002));

  test_support::ChildProcess varnel(test_support::ChildOptions{.argv = {test_support::BuiltProgram("publisher/varnel")}});
  EXPECT_EQ(varnel.WaitExit(10s), 0) << "varnel kept running without its sockets";
  EXPECT_EQ(varnel.Output(), "");
}

}  // namespace
