// The ostrum program itself: found, connected, and gone when the server
// resets the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "test_support/child_process.h"
#include "test_support/ostrum_updates.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace ostrum_test {
namespace {

class OstrumProgram : public ::testing::Test {
 protected:
  void Connect() {
    std::optional<Datagram> request = directory.Receive(10000ms);
    ASSERT_TRUE(request.has_value()) << "ostrum sent no resolve request";
    directory.Answer(request->sender, server.Address());
    ASSERT_TRUE(server.Accept(5000ms)) << "ostrum did not connect";
  }

  ScriptedDirectory directory;
  ScriptedEnsServer server;
  test_support::ChildProcess ostrum{test_support::ChildOptions{.argv = {test_support::BuiltProgram("consumer/ostrum")}}};
};

TEST_F(OstrumProgram, EndsWhenTheConnectionIsReset) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Connected and ticking once it has read an update off its socket.
  server.SendRecord(MakeUpdate("TemperatureChange", "75"));
  ASSERT_TRUE(test_support::WaitUntil(
      [&] { return test_support::UnreadOn(server.ClientAddress(), server.Address()) == 0u; }, 5000ms));
  server.Reset();
  EXPECT_EQ(ostrum.WaitExit(5000ms), 0) << "ostrum is still running";
}

TEST_F(OstrumProgram, StaysWhenTheServerClosesInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  server.Close();
  EXPECT_EQ(ostrum.WaitExit(1500ms), std::nullopt) << "ostrum ended on an orderly close";
}

}  // namespace
}  // namespace ostrum_test
