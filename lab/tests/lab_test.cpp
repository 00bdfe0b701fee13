// The lab itself: several hosts at once, each with its own address, the
// whole system's layout, a network with nothing but loopback, windows on a
// display, as root and as an ordinary user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class User { Root, Unprivileged };

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a command to its end (killed after the timeout), as root or as nobody.
Outcome RunCommand(User user, std::vector<std::string> command, std::chrono::seconds timeout = 60s) {
  if (user == User::Unprivileged && ::getuid() == 0) {
    command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  Outcome outcome;
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{pipeFds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
      ::kill(-pid, SIGKILL);
      outcome.output += "\n[killed after timeout]";
      break;
    }
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void PrintTo(User user, std::ostream* os) { *os << (user == User::Root ? "root" : "unprivileged"); }

// Whether this user namespace knows the user nobody (65534): inside a lab
// made by an ordinary user only root is mapped, and nobody cannot be become.
bool NobodyIsMapped() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  while (map >> inside >> outside >> count) {
    if (inside <= 65534 && 65534 < inside + count) return true;
  }
  return false;
}

class Lab : public ::testing::TestWithParam<User> {
 protected:
  void SetUp() override {
    if (GetParam() == User::Root && ::getuid() != 0) GTEST_SKIP() << "needs root";
    if (GetParam() == User::Unprivileged && ::getuid() == 0 && !NobodyIsMapped()) {
      GTEST_SKIP() << "no user but root in this user namespace (already unprivileged)";
    }
  }
};

TEST_P(Lab, ThreeHostsAtOnceEachSeeTheirOwnAddress) {
  const Outcome run =
      RunCommand(GetParam(), {LAB_SCRIPT, "hosts", "--", LAB_PROBE, "--", LAB_PROBE, "--", LAB_PROBE});
  EXPECT_EQ(run.status, 0) << run.output;
  // Each bound 127.0.0.N:8002 while the others held theirs.
  for (const char* line : {"host1 127.0.0.1 LAB_ADDRESS=127.0.0.1\n", "host2 127.0.0.2 LAB_ADDRESS=127.0.0.2\n",
                           "host3 127.0.0.3 LAB_ADDRESS=127.0.0.3\n"}) {
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  }
  EXPECT_FALSE(Contains(run.output, "probe failed")) << run.output;
}

TEST_P(Lab, RunsTheSystemsLayout) {
  // ens-server on host 1; two clients find it through the directory.
  const Outcome run = RunCommand(GetParam(), {LAB_SCRIPT, "hosts", "--ready", "ens-server: ready", "--", LAB_ENS_SERVER,
                                       "--", LAB_PROBE, "--resolve", "--", LAB_PROBE, "--resolve"});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {"host2 127.0.0.2", "host3 127.0.0.3", "directory answered 127.0.0.2:8002",
                           "directory answered 127.0.0.3:8002", "received SIGTERM, shutting down"}) {
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  }
  std::size_t connected = 0;
  for (auto at = run.output.find("resolved 127.0.0.1:4000\nconnected\n"); at != std::string::npos;
       at = run.output.find("resolved 127.0.0.1:4000\nconnected\n", at + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 2u) << run.output;
  // All hosts share one loopback, so an unbound TCP socket's source is the
  // address it connects to: the server sees both clients as 127.0.0.1.
  std::size_t accepted = 0;
  for (auto at = run.output.find("accepted 127.0.0.1:"); at != std::string::npos;
       at = run.output.find("accepted 127.0.0.1:", at + 1)) {
    ++accepted;
  }
  EXPECT_EQ(accepted, 2u) << run.output;
}

TEST_P(Lab, ItsNetworkHasOnlyLoopback) {
  const Outcome links = RunCommand(GetParam(), {LAB_SCRIPT, "run", "--", "ip", "-o", "link"});
  EXPECT_EQ(links.status, 0) << links.output;
  EXPECT_TRUE(Contains(links.output, "1: lo: <LOOPBACK,UP,LOWER_UP>")) << links.output;
  EXPECT_EQ(std::count(links.output.begin(), links.output.end(), '\n'), 1) << links.output;
  const Outcome routes = RunCommand(GetParam(), {LAB_SCRIPT, "run", "--", "ip", "-4", "route", "show", "table", "all"});
  EXPECT_EQ(routes.status, 0) << routes.output;
  EXPECT_FALSE(Contains(routes.output, "default")) << routes.output;
  EXPECT_FALSE(Contains(routes.output, "dev eth")) << routes.output;
}

TEST_P(Lab, PassesTheExitStatusOn) {
  EXPECT_EQ(RunCommand(GetParam(), {LAB_SCRIPT, "run", "--", "sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(RunCommand(GetParam(), {LAB_SCRIPT, "run", "--host", "4", "--", "sh", "-c", "exit 6"}).status, 6);
  // The first failing client's status; the service's own does not count.
  EXPECT_EQ(RunCommand(GetParam(), {LAB_SCRIPT, "hosts", "--", "false", "--", "true", "--", "sh", "-c", "exit 5"}).status, 5);
}

TEST_P(Lab, StopsTheServiceAndWhatItStartedWhenTheClientsEnd) {
  const auto start = Clock::now();
  const Outcome run = RunCommand(GetParam(), {LAB_SCRIPT, "hosts", "--", "sh", "-c", "sleep 60 & sleep 61; wait", "--",
                                       "true"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_LT(Clock::now() - start, 20s) << "the service was not stopped";
}

TEST_P(Lab, ShowsWindowsOnADisplay) {
  if (RunCommand(User::Root, {"sh", "-c", "command -v Xvfb && command -v xdpyinfo"}).status != 0) {
    GTEST_SKIP() << "needs Xvfb and xdpyinfo";
  }
  // The display's socket is a file, which the private network does not hide.
  const Outcome run = RunCommand(GetParam(), {LAB_SCRIPT, "xvfb", "--screen", "1024x768x24", "--", LAB_SCRIPT, "run",
                                       "--host", "3", "--", "sh", "-c", "hostname; xdpyinfo | grep dimensions"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "host3\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "1024x768 pixels")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Users, Lab, ::testing::Values(User::Root, User::Unprivileged),
                         [](const auto& info) { return info.param == User::Root ? "AsRoot" : "Unprivileged"; });

TEST(LabCommand, RefusesAHostOutsideALab) {
  const Outcome run = RunCommand(User::Root, {"env", "-u", "LAB_NETNS", LAB_SCRIPT, "host", "2", "--", "true"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(Contains(run.output, "'lab host' runs only inside 'lab run'")) << run.output;
}

TEST(LabCommand, ExplainsItselfWithoutArguments) {
  const Outcome run = RunCommand(User::Root, {LAB_SCRIPT});
  EXPECT_EQ(run.status, 2);
  for (const char* text : {"lab run [--host N]", "lab host N", "lab hosts", "lab xvfb"}) {
    EXPECT_TRUE(Contains(run.output, text)) << run.output;
  }
  EXPECT_FALSE(Contains(run.output, "set -euo")) << run.output;
}

}  // namespace
