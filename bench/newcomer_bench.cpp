// Newcomers under a flood: clients that each follow a name of their own and
// publish it without pause in 61,440-byte writes, never reading, and then
// fresh subscriber-publisher pairs, one after another. For each pair, the
// time from its connect to the subscriber's first update; its publisher
// publishes every 5 ms until that update comes, so the figure is the later
// of the two newcomers being served. Prints figures; asserts nothing.
// Run it inside the lab, against the build's ens-server or another one:
//   lab/lab run -- BUILD/bench/ens_newcomer_bench [--threads N] [--flooders N] [--pairs N] [--one-name]
//                                                 [--server PATH]
// --one-name: the flooders all follow and publish one name, so that each
// publish goes to every one of them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/wants_help.h"
#include "common/unique_fd.h"
#include "notification_core/wire_records.h"
#include "test_support/child_process.h"
#include "test_support/programs.h"
#include "test_support/publish_flood.h"
#include "test_support/sockets.h"

namespace {

using common::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 4000;

ens::EnsMessage Record(ens::EnsMessageType type, const std::string& name, const std::string& value = "") {
  return ens::MakeEnsMessage(type, name.c_str(), value.c_str(), test_support::Address("127.0.0.1", 8002));
}

UniqueFd Connect(const std::string& from) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const sockaddr_in local = test_support::Address(from.c_str(), 0);
  const sockaddr_in server = test_support::Address("127.0.0.1", kPort);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool Send(int fd, const ens::EnsMessage& record) { return test_support::SendAll(fd, &record, sizeof record); }

// One pair: the time from connect to the subscriber's first update of its name.
std::optional<double> PairMilliseconds(int k, std::chrono::milliseconds timeout) {
  const std::string name = "fresh." + std::to_string(k);
  const auto start = Clock::now();
  UniqueFd subscriber = Connect("127.0.0.2");
  UniqueFd publisher = Connect("127.0.0.3");
  if (!subscriber.IsOpen() || !publisher.IsOpen()) return std::nullopt;
  if (!Send(subscriber.Get(), Record(ens::EnsMessageType::Subscribe, name))) return std::nullopt;
  std::vector<char> received;
  for (int value = 0; Clock::now() - start < timeout; ++value) {
    if (!Send(publisher.Get(), Record(ens::EnsMessageType::Publish, name, std::to_string(value)))) return std::nullopt;
    pollfd ready{subscriber.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 5) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(subscriber.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    received.insert(received.end(), buffer, buffer + n);
    if (received.size() >= sizeof(ens::EnsMessage)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  return std::nullopt;
}

int Argument(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

std::string TextArgument(int argc, char** argv, const char* name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: ens_newcomer_bench [--threads N] [--flooders N] [--pairs N] [--one-name] [--server PATH]\n"
        "The time a newcomer subscriber-publisher pair waits for its first update while N flooders\n"
        "(default 200) publish without pause; --one-name: the flooders share one name.\n"
        "Run it inside the lab: lab/lab run -- ens_newcomer_bench\n");
    return 0;
  }
  const int flooders = Argument(argc, argv, "--flooders", 200);
  const int pairs = Argument(argc, argv, "--pairs", 10);
  const int threads = Argument(argc, argv, "--threads", 0);  // 0: the server's default
  const bool oneName = std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--one-name") == 0; }) !=
                       argv + argc;
  const std::string server = TextArgument(argc, argv, "--server", test_support::BuiltProgram("ens_server/ens-server"));

  std::vector<std::string> command{server, "--max-connections-per-address", "1024"};
  if (threads > 0) {
    command.push_back("--threads");
    command.push_back(std::to_string(threads));
  }
  test_support::ChildProcess child(command);
  if (!child.WaitForLog("ens-server: ready\n", 10s)) {
    std::fprintf(stderr, "%s did not start\n", server.c_str());
    return 1;
  }

  // oneName: all follow and publish the same name, so each publish goes to every flooder.
  test_support::PublishFlood flood(kPort, flooders, [oneName](int i) {
    return oneName ? std::string("flood") : "flood." + std::to_string(i);
  });
  if (flood.size() != static_cast<std::size_t>(flooders)) {
    std::fprintf(stderr, "only %zu of %d flooders connected\n", flood.size(), flooders);
    return 1;
  }
  const auto floodStart = Clock::now();
  while (flood.backedUp() < flooders && Clock::now() - floodStart < 30s) std::this_thread::sleep_for(10ms);
  std::printf("%s, threads %s: %d flooders (%s), %d backed up after %.1f s\n", server.c_str(),
              threads > 0 ? std::to_string(threads).c_str() : "default", flooders,
              oneName ? "one name for all" : "a name each", flood.backedUp(),
              std::chrono::duration<double>(Clock::now() - floodStart).count());

  std::vector<double> times;
  int missed = 0;
  const std::uint64_t bytesBefore = flood.sent();
  const auto measureStart = Clock::now();
  // What the server reads from each ready connection per round of its loop.
  const double round = static_cast<double>(flooders) * 64 * 1024;
  std::vector<double> rounds;
  for (int k = 0; k < pairs; ++k) {
    const std::uint64_t before = flood.sent();
    const auto ms = PairMilliseconds(k, 10s);
    if (ms) {
      times.push_back(*ms);
      rounds.push_back(static_cast<double>(flood.sent() - before) / round);
      std::printf("pair %d: %.0f ms, %.1f rounds' worth of the flood read meanwhile\n", k, *ms, rounds.back());
    } else {
      ++missed;
      std::printf("pair %d: no update within 10 s\n", k);
    }
    std::this_thread::sleep_for(200ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
  std::sort(times.begin(), times.end());
  std::sort(rounds.begin(), rounds.end());
  if (!times.empty()) {
    std::printf("connect to first update: median %.0f ms, max %.0f ms over %zu pairs (%d without one); "
                "the flood read meanwhile: median %.1f, max %.1f rounds (%d x 64 KiB each)\n",
                times[times.size() / 2], times.back(), times.size(), missed, rounds[rounds.size() / 2], rounds.back(),
                flooders);
  }
  std::printf("flooders' bytes taken meanwhile: %.0f MB/s; flooders closed: %d; partial-record closes: %zu\n",
              static_cast<double>(flood.sent() - bytesBefore) / seconds / 1e6, flood.lost(),
              child.CountInLog("sent part of a record"));
  return 0;
}
