// The lab itself: several hosts at once, each with its own address, the
// whole system's layout, a network with nothing but loopback, windows on a
// display, as root and as an ordinary user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/child_process.h"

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
  const test_support::Finished run = test_support::RunToEnd(
      {.argv = command,
       .mergeErrors = true,
       .ownProcessGroup = true,
       // The build folder may be closed to nobody; so may be a path it starts in.
       .workingDirectory = user == User::Unprivileged ? "/" : ""},
      timeout);
  return Outcome{run.status, run.output + (run.timedOut ? "\n[killed after timeout]" : "")};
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

// The lab script and the programs it runs, where a user can reach them.
struct LabFiles {
  std::string lab = LAB_SCRIPT;
  std::string probe = LAB_PROBE;
  std::string server = LAB_ENS_SERVER;
  std::string problem;  // why nobody cannot have them, when that is so
};

// A clone under a folder only its owner enters (such as /root) hides the
// lab from nobody: then nobody runs copies in a temporary folder that
// anyone may read, removed when the tests end.
class ReachableCopies {
 public:
  ReachableCopies() {
    const LabFiles originals;
    if (RunCommand(User::Unprivileged, {"sh", "-c", "test -x \"$0\" && test -x \"$1\" && test -x \"$2\"",
                                        originals.lab, originals.probe, originals.server})
            .status == 0) {
      return;
    }
    namespace fs = std::filesystem;
    std::string dir = "/tmp/lab-tests.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      m_files.problem = "nobody cannot reach the lab, and no folder to copy it to: mkdtemp failed";
      return;
    }
    m_dir = dir;
    std::error_code error;
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, error);
    for (std::string* file : {&m_files.lab, &m_files.probe, &m_files.server}) {
      const fs::path copy = m_dir / fs::path(*file).filename();
      if (!error) fs::copy_file(*file, copy, error);
      *file = copy.string();
    }
    if (error) m_files.problem = "nobody cannot reach the lab, and copying it failed: " + error.message();
  }
  ~ReachableCopies() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  ReachableCopies(const ReachableCopies&) = delete;
  ReachableCopies& operator=(const ReachableCopies&) = delete;

  const LabFiles& Files() const { return m_files; }

 private:
  std::filesystem::path m_dir;
  LabFiles m_files;
};

const LabFiles& FilesFor(User user) {
  static const LabFiles own;
  if (user == User::Root || ::getuid() != 0) return own;
  static const ReachableCopies copies;
  return copies.Files();
}

class Lab : public ::testing::TestWithParam<User> {
 protected:
  void SetUp() override {
    if (GetParam() == User::Root && ::getuid() != 0) GTEST_SKIP() << "needs root";
    if (GetParam() == User::Unprivileged && ::getuid() == 0 && !NobodyIsMapped()) {
      GTEST_SKIP() << "no user but root in this user namespace (already unprivileged)";
    }
    const LabFiles& files = FilesFor(GetParam());
    if (!files.problem.empty()) GTEST_SKIP() << files.problem;
    lab = files.lab;
    probe = files.probe;
    server = files.server;
  }

  std::string lab, probe, server;
};

TEST_P(Lab, ThreeHostsAtOnceEachSeeTheirOwnAddress) {
  const Outcome run =
      RunCommand(GetParam(), {lab, "hosts", "--", probe, "--", probe, "--", probe});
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
  const Outcome run = RunCommand(GetParam(), {lab, "hosts", "--ready", "ens-server: ready", "--", server,
                                       "--", probe, "--resolve", "--", probe, "--resolve"});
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
  const Outcome links = RunCommand(GetParam(), {lab, "run", "--", "ip", "-o", "link"});
  EXPECT_EQ(links.status, 0) << links.output;
  EXPECT_TRUE(Contains(links.output, "1: lo: <LOOPBACK,UP,LOWER_UP>")) << links.output;
  EXPECT_EQ(std::count(links.output.begin(), links.output.end(), '\n'), 1) << links.output;
  const Outcome routes = RunCommand(GetParam(), {lab, "run", "--", "ip", "-4", "route", "show", "table", "all"});
  EXPECT_EQ(routes.status, 0) << routes.output;
  EXPECT_FALSE(Contains(routes.output, "default")) << routes.output;
  EXPECT_FALSE(Contains(routes.output, "dev eth")) << routes.output;
}

TEST_P(Lab, PassesTheExitStatusOn) {
  EXPECT_EQ(RunCommand(GetParam(), {lab, "run", "--", "sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(RunCommand(GetParam(), {lab, "run", "--host", "4", "--", "sh", "-c", "exit 6"}).status, 6);
  // The first failing client's status; the service's own does not count.
  EXPECT_EQ(RunCommand(GetParam(), {lab, "hosts", "--", "false", "--", "true", "--", "sh", "-c", "exit 5"}).status, 5);
}

TEST_P(Lab, StopsTheServiceAndWhatItStartedWhenTheClientsEnd) {
  const auto start = Clock::now();
  const Outcome run = RunCommand(GetParam(), {lab, "hosts", "--", "sh", "-c", "sleep 60 & sleep 61; wait", "--",
                                       "true"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_LT(Clock::now() - start, 20s) << "the service was not stopped";
}

TEST_P(Lab, ShowsWindowsOnADisplay) {
  if (RunCommand(User::Root, {"sh", "-c", "command -v Xvfb && command -v xdpyinfo"}).status != 0) {
    GTEST_SKIP() << "needs Xvfb and xdpyinfo";
  }
  // The display's socket is a file, which the private network does not hide.
  // Its folder is made private to this test (its mount namespace): an Xvfb
  // of another run on the machine, in another network, may take the same
  // display number and would replace a shared socket file, or the keymap
  // it compiles at start (/var/lib/xkb/server-<display>.xkm).
  ASSERT_EQ(RunCommand(User::Root, {"sh", "-c",
                                    "for folder in /tmp/.X11-unix /var/lib/xkb; do mkdir -p $folder && "
                                    "mount -t tmpfs -o mode=1777 tmpfs $folder || exit 1; done"})
                .status,
            0);
  const Outcome run = RunCommand(GetParam(), {lab, "xvfb", "--screen", "1024x768x24", "--", lab, "run",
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
