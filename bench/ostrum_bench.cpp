// Ostrum's figures: start to window set-up, memory once connected, CPU while
// connected and idle, and the time from an update's arrival to its display.
// Prints numbers, asserts nothing. Run inside the lab as host 2:
//   lab/lab run --host 2 -- BUILD/bench/ostrum_bench [--idle-seconds N]
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/allowed_cores.h"
#include "bench/wants_help.h"
#include "consumer/telvane_dlg.h"
#include "test_support/child_process.h"
#include "test_support/ostrum_updates.h"
#include "test_support/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrum_test::ScriptedDirectory;
using ostrum_test::ScriptedEnsServer;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::unique_ptr<test_support::ChildProcess> StartOstrum() {
  return std::make_unique<test_support::ChildProcess>(
      test_support::ChildOptions{.argv = {test_support::BuiltProgram("consumer/ostrum")}});
}

// User plus system CPU time of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

struct Summary {
  double min, median, max;
};

Summary Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

void Answer(ScriptedDirectory& directory, const ostrum_test::Datagram& request,
            const ScriptedEnsServer& server) {
  const sockaddr_in address = server.Address();
  const ens::ResolveReply reply = ens::MakeResolveReply(address.sin_addr, ntohs(address.sin_port));
  directory.Send(request.sender, &reply, sizeof reply);
}

// The program from exec to its resolve request, which the window set-up
// sends just before the window is shown; the last run stays connected.
void MeasureProgram(int idleSeconds) {
  constexpr int kStarts = 10;
  ScriptedDirectory directory;
  std::vector<double> startMs;
  std::unique_ptr<test_support::ChildProcess> ostrum;
  std::optional<ostrum_test::Datagram> request;
  for (int run = 0; run < kStarts; ++run) {
    const auto start = Clock::now();
    ostrum = StartOstrum();
    request = directory.Receive(10000ms);
    if (!request) {
      std::printf("ostrum sent no resolve request\n");
      return;
    }
    startMs.push_back(Ms(Clock::now() - start));
    if (run + 1 < kStarts) ostrum->Stop(SIGTERM);
  }
  const Summary s = Summarise(startMs);
  std::printf("start to window set-up (exec to resolve request), %d runs: min %.1f ms, "
              "median %.1f ms, max %.1f ms\n",
              kStarts, s.min, s.median, s.max);

  ScriptedEnsServer server;
  Answer(directory, *request, server);
  if (!server.Accept(5000ms)) {
    std::printf("ostrum did not connect\n");
    return;
  }
  std::this_thread::sleep_for(1s);
  std::printf("resident memory once connected: %ld KiB\n", test_support::StatusKiB(ostrum->pid(), "VmRSS:"));

  const long long before = CpuTicks(ostrum->pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const long long used = CpuTicks(ostrum->pid()) - before;
  const double wallMs = Ms(Clock::now() - idleStart);
  const double cpuMs = 1000.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("CPU while connected and idle for %d s: %.0f ms (%.3f%% of one core)\n",
              idleSeconds, cpuMs, 100.0 * cpuMs / wallMs);
  ostrum->Stop(SIGTERM);
}

// The real dialog and its real 250 ms receive timer, in this process: from
// the server's send to the moment the value box takes the value.
void MeasureUpdateLatency() {
  constexpr int kSamples = 40;
  ScriptedDirectory directory;
  ScriptedEnsServer server;
  CTelvaneDlg dlg;
  if (dlg.IsEnded() || !dlg.Create()) {
    std::printf("the dialog could not open\n");
    return;
  }
  const std::optional<ostrum_test::Datagram> request = directory.Receive(2000ms);
  if (!request) return;
  Answer(directory, *request, server);

  QEventLoop loop;
  // Runs the event loop for up to ms, or until something quits it first.
  const auto spin = [&loop](int ms) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(ms);
    loop.exec();
  };
  while (!dlg.GetDlgItem(IDC_SUBSCRIBE_TEMPERATURE)->IsWindowEnabled()) spin(10);
  if (!server.Accept(2000ms)) return;

  auto* box = qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_TEMPERATURE_VALUE)->GetWidget());
  Clock::time_point shownAt;
  QObject::connect(box, &QLineEdit::textChanged, [&] {
    shownAt = Clock::now();
    loop.quit();
  });

  std::mt19937 random(42);
  std::uniform_int_distribution<int> phase(0, 249);
  std::vector<double> latencyMs;
  for (int i = 0; i < kSamples; ++i) {
    spin(phase(random));  // land anywhere between two ticks
    const std::string value = std::to_string(i);
    const auto sentAt = Clock::now();
    server.SendRecord(ostrum_test::MakeUpdate(ens::kTemperatureEvent, value));
    spin(2000);
    if (box->text().toStdString() != value) {
      std::printf("update %d was not shown within 2 s\n", i);
      return;
    }
    latencyMs.push_back(Ms(shownAt - sentAt));
  }
  double sum = 0;
  for (double v : latencyMs) sum += v;
  const Summary s = Summarise(latencyMs);
  std::printf("update arrival to display, %d updates at random phases of the 250 ms tick: "
              "min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n",
              kSamples, s.min, s.median, sum / kSamples, s.max);
  dlg.DestroyWindow();
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: ostrum_bench [--idle-seconds N]\n"
        "Ostrum's start-up, memory, idle CPU (over N seconds, default 60) and update-to-display time.\n"
        "Run it inside the lab, as host 2: bench/ostrum_bench.sh\n");
    return 0;
  }
  int idleSeconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
  }
  if (std::getenv("LAB_NETNS") == nullptr) {
    std::fprintf(stderr, "run me inside the lab: lab/lab run --host 2 -- %s\n", argv[0]);
    return 2;
  }
  // The program and the in-process dialog alike run with no display.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::printf("host %s, cores to run on: %zu\n", std::getenv("LAB_ADDRESS") ? std::getenv("LAB_ADDRESS") : "?",
              AllowedCores().size());
  std::fflush(stdout);
  MeasureProgram(idleSeconds);
  std::fflush(stdout);

  QApplication app(argc, argv);
  MeasureUpdateLatency();
  return 0;
}
