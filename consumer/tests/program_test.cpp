// The ostrum program itself: found, connected, and gone when the server
// resets the connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "consumer/tests/scripted_peer.h"
#include "test_support/programs.h"

namespace ostrum_test {
namespace {

// Waits for the child to end; true with its status when it did in time.
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class OstrumProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string path = test_support::BuiltProgram("consumer/ostrum");
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  void TearDown() override {
    int status = 0;
    if (pid > 0 && !WaitExit(pid, 0ms, status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }

  void Connect() {
    std::optional<Datagram> request = directory.Receive(10000ms);
    ASSERT_TRUE(request.has_value()) << "ostrum sent no resolve request";
    directory.Answer(request->sender, server.Address());
    ASSERT_TRUE(server.Accept(5000ms)) << "ostrum did not connect";
  }

  ScriptedDirectory directory;
  ScriptedEnsServer server;
  pid_t pid = -1;
};

TEST_F(OstrumProgram, EndsWhenTheConnectionIsReset) {
  Connect();
  // Let the connected steps finish and a few ticks pass.
  std::this_thread::sleep_for(600ms);
  server.Reset();
  int status = 0;
  ASSERT_TRUE(WaitExit(pid, 5000ms, status)) << "ostrum is still running";
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(OstrumProgram, StaysWhenTheServerClosesInOrder) {
  Connect();
  server.Close();
  int status = 0;
  EXPECT_FALSE(WaitExit(pid, 1500ms, status)) << "ostrum ended on an orderly close";
}

}  // namespace
}  // namespace ostrum_test
