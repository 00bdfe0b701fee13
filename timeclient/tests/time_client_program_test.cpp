// The timeclient program as a user runs it: the built binary with its own
// arguments, stdin and stdout, in the test's private network namespace.
// Names are resolved from a hosts file that only the program's own mount
// namespace sees. The runs that query use the real pauses; each is its own
// test so that they run side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsock.h"
#include "test_support/child_process.h"
#include "test_support/programs.h"
#include "test_support/socket_faults.h"
#include "test_support/wait.h"
#include "timeclient/tests/program_runner.h"
#include "timeclient/tests/ntp_script.h"
#include "timeclient/time_client_program.h"

namespace {

using namespace timeclient_test;
using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// --- the texts the program prints ---

const std::string kBanner =
    "Time Service Client (Console Application - uses library)\n"
    "--------------------------------------------------------\n"
    "\n";
const std::string kPrompt = "Press any key followed by 'enter' to quit\n";
const std::string kInvalidArguments = "!!! Command Line Arguments invalid !!!   QUITTING\n\n";
const std::string kUnresolved =
    "!!! Time Service IP address could not be resolved by the library !!!   QUITTING\n\n";
const std::string kCreationFailed =
    "!!! Failed to initialise Time Service Client library !!!   QUITTING\n\n";
// This text or the next one takes the place of the time lines when a query fails. The run then
// goes on with the next query, and its exit status is still 0.
const std::string kSendFailed = "!!! NTP Send Failed in Time Service Client Library !!!\n\n";
const std::string kReceiveFailed = "!!! NTP Receive Failed in Time Service Client Library !!!\n\n";
const std::string kAsking = "Ask Time Service for timestamp 5 times, at 5-second intervals\n\n";

// In the order of the program's menu: number n on the command line is entry n - 1 here, so 12 is
// wolfnisttime.com. The names must agree with the list in Usage().
const char* const kHostNames[12] = {
    "time.nist.gov",         "nist1-ny.ustiming.org", "nist1-nj.ustiming.org",
    "nist1-atl.ustiming.org", "nist1-chi.ustiming.org", "nist1-lnk.binary.net",
    "time-a-b.nist.gov",     "ntp-nist.ldsbc.edu",    "nist1-lv.ustiming.org",
    "nist1-la.ustiming.org", "time.windows.com",      "wolfnisttime.com",
};

// The tests compare the whole output byte for byte, so spaces and punctuation count. The program
// argument is argv[0] exactly as the program was given it.
std::string Usage(const std::string& program) {
  return "Usage " + program +
         " Time-Service-Domain-Name-Option (see below)\n"
         "Select from the following Time Service Domain Names (enter the numerical index on the "
         "command line):\n"
         " 1  time.nist.gov(Location: NIST round robin load equalisation\n"
         " 2  nist1-ny.ustiming.org(Location: New York City, NY\n"
         " 3  nist1-nj.ustiming.org(Location: Bridgewater, NJ\n"
         " 4  nist1-atl.ustiming.org(Location: Atlanta, Georgia\n"
         " 5  nist1-chi.ustiming.org(Location: Chicago, Illinois\n"
         " 6  nist1-lnk.binary.net(Location: Lincoln, Nebraska\n"
         " 7  time-a-b.nist.gov(Location: NIST, Boulder, Colorado\n"
         " 8  ntp-nist.ldsbc.edu(Location: LDSBC, Salt Lake City, Utah\n"
         " 9  nist1-lv.ustiming.org(Location: Las Vegas, Nevada\n"
         "10  nist1-la.ustiming.org(Location: Los Angeles, California\n"
         "11  time.windows.com(Location: Windows Time service\n"
         "12  wolfnisttime.com(Location: Birmingham, Alabama\n";
}

std::string Domain(const std::string& host) { return "Time Service Domain: " + host + "\n"; }

std::string Resolved(const std::string& address) {
  return "Time Service IP address (resolved by the library): " + address + "\n\n";
}

// The caller states the time of day instead of having it computed from unixTime, so the expected
// conversion stays independent of the program's. Numbers are not padded: five minutes past three
// is Hour:3 and Minute:5.
std::string Answer(const std::string& unixTime, int hour, int minute, int second) {
  return "Unix Time (seconds sine 1970):" + unixTime + "\nCurrent time   Hour:" +
         std::to_string(hour) + "  Minute:" + std::to_string(minute) +
         "  Second:" + std::to_string(second) + "\n\n";
}

// A hosts file that maps each given name to address.
std::string HostsMapping(const std::vector<std::string>& names, const std::string& address) {
  // With no names given, only localhost is left, and the file resolves none of the time servers.
  std::string hosts = "127.0.0.1\tlocalhost\n";
  for (const std::string& name : names) hosts += address + "\t" + name + "\n";
  return hosts;
}

std::vector<std::string> AllHostNames() { return {std::begin(kHostNames), std::end(kHostNames)}; }

// Runs the program to its end with stdin at end of input.
struct Finished {
  std::string output;
  int status;
  std::string errors;
};

// Input is closed before reading because the program stops at its prompt until it gets a visible
// character or the end of input. With the pipe left open, the output would not end.
Finished RunToEnd(const RunOptions& options) {
  ProgramRun run(options);
  run.CloseInput();
  run.ReadToEnd();
  // A braced list is evaluated from left to right, so the error output is fetched after Wait() has
  // seen the process end.
  Finished result{run.Output(), run.Wait(), run.ErrorOutput()};
  return result;
}

// --- the command line and the start-up failures ---

struct StartCase {
  const char* name;
  std::vector<std::string> arguments;
  int selected;  // the table entry chosen; 0 when the command line is refused
  // The status as a parent process sees it, which is the low eight bits of the value: -1 shows as
  // 255, -2 as 254 and -5 as 251.
  int status;
  std::string argv0 = "";  // "" : the program's full path
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages, where
// it would otherwise dump the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// A wrong number of arguments and a number outside the table give the same text; only the status,
// 255 or 254, tells them apart.
std::string Refused(const std::string& program) {
  return Usage(program) + kInvalidArguments + kPrompt;
}

// The index counts from 1: Selected(7) names kHostNames[6], time-a-b.nist.gov. Zero must not be
// passed, as it would read before the table.
std::string Selected(int index) { return Domain(kHostNames[index - 1]) + kUnresolved + kPrompt; }

class StartTest : public ::testing::TestWithParam<StartCase> {};

// Every name resolves to 0.0.0.0, which counts as not resolved: a run that
// gets past the command line shows which entry it chose and stops there.
TEST_P(StartTest, PrintsExactlyThisAndExitsWithItsStatus) {
  const StartCase& c = GetParam();
  // One value serves both as argv[0] and in the expected usage text, so the bare name of
  // NameAsInvoked shows that the program repeats what it was called.
  const std::string argv0 = c.argv0.empty() ? ProgramPath() : c.argv0;
  RunOptions options;
  options.argv = {argv0};
  options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
  options.hosts = HostsMapping(AllHostNames(), "0.0.0.0");
  const Finished run = RunToEnd(options);
  EXPECT_EQ(run.output, kBanner + (c.selected == 0 ? Refused(argv0) : Selected(c.selected)));
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.errors, "");
}

// The cases expect leading blanks, a plus sign and leading zeros to be accepted and reading to
// stop at the first character that is no digit: "7x" is 7, and "1e1" is 1, not 10. 4294967297 is
// 2^32 + 1, which cut to 32 bits would be 1 and choose the first entry; it has to be refused
// instead.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StartTest,
    ::testing::Values(StartCase{"NoArgument", {}, 0, 255},
                      StartCase{"TwoArguments", {"1", "2"}, 0, 255},
                      StartCase{"NameAsInvoked", {}, 0, 255, "timeclient"},
                      StartCase{"Zero", {"0"}, 0, 254},
                      StartCase{"Thirteen", {"13"}, 0, 254},
                      StartCase{"MinusOne", {"-1"}, 0, 254},
                      StartCase{"Letters", {"abc"}, 0, 254},
                      StartCase{"Empty", {""}, 0, 254},
                      StartCase{"Huge", {"4294967297"}, 0, 254},
                      StartCase{"One", {"1"}, 1, 251},
                      StartCase{"LeadingBlank", {" 7"}, 7, 251},
                      StartCase{"PlusSign", {"+7"}, 7, 251},
                      StartCase{"LeadingZeros", {"007"}, 7, 251},
                      StartCase{"TrailingLetter", {"7x"}, 7, 251},
                      StartCase{"Exponent", {"1e1"}, 1, 251},
                      StartCase{"Ten", {"10"}, 10, 251},
                      StartCase{"Eleven", {"11"}, 11, 251},
                      StartCase{"Twelve", {"12"}, 12, 251}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartFailure, NameTheResolverDoesNotKnowEndsWithMinusFive) {
  // Nothing maps the name; the resolver's DNS fallback finds no route out of
  // the test's network namespace.
  RunOptions options;
  options.argv = {ProgramPath(), "5"};
  options.hosts = HostsMapping({}, "127.0.0.1");
  const Finished run = RunToEnd(options);
  EXPECT_EQ(run.output, kBanner + Selected(5));
  EXPECT_EQ(run.status, 251);
  EXPECT_EQ(run.errors, "");
}

TEST(StartFailure, NoDescriptorForTheSocketEndsWithMinusFour) {
  // Standard input, output and error take descriptors 0-2: with a limit of
  // three open files socket() fails with EMFILE.
  RunOptions options;
  options.argv = {ProgramPath(), "1"};
  // The names map to a usable address, so if the limit did not take effect the run would go on to
  // its queries and the output would differ.
  options.hosts = HostsMapping(AllHostNames(), "127.0.0.1");
  options.openFileLimit = 3;
  // The leak check at exit needs descriptors of its own.
  options.extraAsanOptions = "detect_leaks=0";
  const Finished run = RunToEnd(options);
  // No domain line is expected: the library's creation fails before the chosen entry is printed.
  EXPECT_EQ(run.output, kBanner + kCreationFailed + kPrompt);
  EXPECT_EQ(run.status, 252);
  EXPECT_EQ(run.errors, "");
}

// Failures only the socket layer's fault injection can cause, run in
// process in a forked child whose output goes to a file.
struct InjectedCase {
  const char* name;
  ws::fault::Call call;
  std::string expectedAfterBanner;
  // 253 and 252 are -3 and -4 as a parent sees them.
  int status;
};

void PrintTo(const InjectedCase& c, std::ostream* os) { *os << c.name; }

class InjectedFailureTest : public ::testing::TestWithParam<InjectedCase> {};

TEST_P(InjectedFailureTest, PrintsExactlyThisAndExitsWithItsStatus) {
  const InjectedCase& c = GetParam();
  // Created before the child is forked, so both processes know the path: the child writes its
  // output there and this process reads it back.
  const std::string outputPath = WriteTempFile("");
  ASSERT_FALSE(outputPath.empty());
  // Arrays and not literals, because argv holds pointers to writable characters. The list ends
  // with a null pointer, as main's does.
  char argv0[] = "timeclient";
  char argument[] = "1";
  char* argv[] = {argv0, argument, nullptr};
  // The block runs in a child process, so neither the redirected streams nor the armed fault reach
  // this one. With /dev/null as its input the prompt ends at once. The codes 100 and 101 mark a
  // failed redirection and match no expected status. RunTimeClient has to end the process itself:
  // if it returned, GoogleTest would report that the statement did not die.
  EXPECT_EXIT(
      {
        if (std::freopen(outputPath.c_str(), "w", stdout) == nullptr) std::_Exit(100);
        if (std::freopen("/dev/null", "r", stdin) == nullptr) std::_Exit(101);
        ws::fault::Arm(c.call, ws::WSAENOBUFS);
        RunTimeClient(2, argv);
      },
      ::testing::ExitedWithCode(c.status), "");
  // The macro has waited for the child's end. That matters because stdout to a file is buffered,
  // and much of the text may be written only on exit.
  std::ifstream file(outputPath);
  std::stringstream output;
  output << file.rdbuf();
  ::unlink(outputPath.c_str());
  EXPECT_EQ(output.str(), kBanner + c.expectedAfterBanner);
}

// A socket that cannot be made non-blocking counts as a failed creation: the text and the status
// are the same as when there is no socket at all.
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFailureTest,
    ::testing::Values(
        InjectedCase{"SocketStartup", ws::fault::Call::SocketStartup,
                     "Error at WSAStartup()\n" + kPrompt, 253},
        InjectedCase{"Socket", ws::fault::Call::Socket, kCreationFailed + kPrompt, 252},
        InjectedCase{"NonBlockingMode", ws::fault::Call::Ioctlsocket, kCreationFailed + kPrompt,
                     252}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the prompt ---

TEST(Prompt, BlankLinesDoNotEndTheWaitAVisibleCharacterDoes) {
  RunOptions options;
  // Without an argument the program refuses the command line and goes straight to the prompt, so
  // the test needs neither a hosts file nor the long pauses.
  options.argv = {ProgramPath()};
  ProgramRun run(options);
  ASSERT_TRUE(run.ReadUntilLine("Press any key followed by 'enter' to quit", 20000));
  run.Write("\n\n   \n\t\n");
  // That nothing happens can be shown only by letting time pass, so a good run spends the full 300
  // ms here.
  EXPECT_FALSE(run.ExitsWithin(300)) << "blank input ended the wait";
  run.Write("  q\n");
  // The input pipe is still open, so it is the visible character that ends the wait and not the
  // end of input.
  EXPECT_TRUE(run.ExitsWithin(20000));
  EXPECT_EQ(run.Wait(), 255);
  // Collects what is left in the pipe after the exit, so that the comparison below has the whole
  // output.
  run.ReadToEnd();
  EXPECT_EQ(run.Output(), kBanner + Refused(ProgramPath()));
  EXPECT_EQ(run.ErrorOutput(), "");
}

TEST(Prompt, EndOfInputAfterBlankLinesEndsTheWait) {
  RunOptions options;
  options.argv = {ProgramPath()};
  ProgramRun run(options);
  // There is no need to wait for the prompt: the pipe keeps the lines until the program reads
  // them.
  run.Write("\n\n");
  run.CloseInput();
  EXPECT_TRUE(run.ExitsWithin(20000));
  EXPECT_EQ(run.Wait(), 255);
}

// --- full runs with the real pauses ---

double SecondsBetween(steady_clock::time_point a, steady_clock::time_point b) {
  return duration<double>(b - a).count();
}

// Index of the first output line equal to text, or -1.
int LineIndex(const ProgramRun& run, const std::string& text, int from = 0) {
  const auto& lines = run.Lines();
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[static_cast<std::size_t>(i)].text == text) return i;
  }
  return -1;
}

// Checks the time between the five outcomes (first line of each block) and
// from the last one to the prompt: 500 ms inside a sent query plus 5 s.
void ExpectPauses(const ProgramRun& run, const std::vector<int>& outcomeLines, double cycle) {
  // The list must not be empty, since its last element is read below; the callers first assert
  // that it has five entries.
  const auto& lines = run.Lines();
  const int prompt = LineIndex(run, "Press any key followed by 'enter' to quit");
  // Also keeps a -1 from being turned into a huge index below.
  ASSERT_GE(prompt, 0);
  for (std::size_t i = 1; i < outcomeLines.size(); ++i) {
    const double gap = SecondsBetween(lines[static_cast<std::size_t>(outcomeLines[i - 1])].at,
                                      lines[static_cast<std::size_t>(outcomeLines[i])].at);
    // For a cycle of 5.5 s the gap must be at least 5.4 s and less than 10.5 s. The small margin
    // below allows for jitter in the noted times, the wide one above for a busy machine.
    EXPECT_GE(gap, cycle - 0.1) << "between outcomes " << i << " and " << i + 1;
    EXPECT_LT(gap, cycle + 5.0);
  }
  const double toPrompt = SecondsBetween(lines[static_cast<std::size_t>(outcomeLines.back())].at,
                                         lines[static_cast<std::size_t>(prompt)].at);
  // Only the 5 s pause lies in this stretch, because a query's own 500 ms pass before its outcome
  // is printed. The bounds are therefore the same for both cycle lengths.
  EXPECT_GE(toPrompt, 4.9) << "the pause follows the fifth query too";
  EXPECT_LT(toPrompt, 10.0);
}

// chronyd from Debian serving its own clock on 127.0.0.1:123.
class Chrony {
 public:
  // A step that fails is reported with ADD_FAILURE and ends the constructor early. m_chronyd then
  // stays empty, Answers() gives false and Log() an empty text, and the destructor removes what
  // was made so far.
  Chrony() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/timeclient-chrony.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and dir holds the real name only afterwards.
    if (::mkdtemp(dir.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    m_dir = dir;
    const std::string config = m_dir + "/chrony.conf";
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before chronyd starts. "local stratum 1" lets chronyd answer from its own clock
    // without any other time source.
    std::ofstream(config) << "port 123\n"
                             "bindaddress 127.0.0.1\n"
                             "cmdport 0\n"
                             "local stratum 1\n"
                             "allow 127.0.0.1\n"
                             "driftfile "
                          << m_dir << "/drift\npidfile " << m_dir << "/chronyd.pid\n";
    const std::string chronyd = test_support::FindPeerProgram("chronyd");
    if (chronyd.empty()) {
      ADD_FAILURE() << test_support::PeerProgramNotFound("chronyd");
      return;
    }
    // -d keeps chronyd in the foreground, where it can be stopped as a child, and sends its
    // messages to the error output, which is merged so that Log() shows them. -x keeps it from
    // adjusting the system clock.
    m_chronyd.emplace(test_support::ChildOptions{
        .argv = {chronyd, "-d", "-x", "-u", "root", "-f", config}, .mergeErrors = true});
  }
  ~Chrony() {
    // Stopped before the files are removed: a running chronyd could write one of them again, and
    // rmdir removes only an empty directory.
    if (m_chronyd) m_chronyd->Stop(SIGTERM);
    if (!m_dir.empty()) {
      for (const char* f : {"/chrony.conf", "/drift", "/chronyd.pid"}) ::unlink((m_dir + f).c_str());
      ::rmdir(m_dir.c_str());
    }
  }
  Chrony(const Chrony&) = delete;
  Chrony& operator=(const Chrony&) = delete;

  // True when chronyd answers a client request within 200 ms.
  bool Answers() const {
    if (!m_chronyd) return false;
    // Each call asks from a new socket, so a reply that comes after the 200 ms is not taken for
    // the answer to the next call.
    UdpPeer probe("127.0.0.1", 0);
    probe.Send(Address("127.0.0.1", 123), ClientRequest());
    const auto reply = probe.Receive(milliseconds(200));
    return reply && reply->bytes.size() == 48;
  }

  std::string Log() const { return m_chronyd ? m_chronyd->Output() : ""; }

 private:
  std::string m_dir;
  std::optional<test_support::ChildProcess> m_chronyd;
};

TEST(FullRun, FiveAnswersFromChronyAgreeWithThisMachinesClock) {
  Chrony chrony;
  // chronyd needs a moment before it answers; a program started sooner could print receive
  // failures.
  ASSERT_TRUE(test_support::WaitUntil([&] { return chrony.Answers(); }, std::chrono::seconds(20))) << chrony.Log();

  RunOptions options;
  options.argv = {ProgramPath(), "1"};
  options.hosts = HostsMapping({"time.nist.gov"}, "127.0.0.1");
  ProgramRun run(options);
  run.CloseInput();
  run.ReadToEnd();
  ASSERT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_EQ(run.ErrorOutput(), "");

  const std::string& out = run.Output();
  const std::string head = kBanner + Domain("time.nist.gov") + Resolved("127.0.0.1") + kAsking;
  // The head and the tail are compared exactly. The times between them differ from run to run and
  // are checked by pattern below.
  ASSERT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(out.size() - kPrompt.size()), kPrompt);

  const std::regex unixLine(R"(Unix Time \(seconds sine 1970\):(\d+))");
  const std::regex timeLine(R"(Current time   Hour:(\d+)  Minute:(\d+)  Second:(\d+))");
  const auto& lines = run.Lines();
  std::vector<int> outcomes;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    std::smatch unixMatch;
    // A matching line opens a block of three: the Unix time, the time of day and a blank line.
    if (!std::regex_match(lines[static_cast<std::size_t>(i)].text, unixMatch, unixLine)) continue;
    outcomes.push_back(i);
    const long long unixTime = std::stoll(unixMatch[1]);
    const auto& line = lines[static_cast<std::size_t>(i)];
    // The reference is the wall clock noted with the line, not the clock now: by this point the
    // first answer is more than 25 seconds old. The two seconds allowed cover the cut to whole
    // seconds and the delay on the way.
    const long long clock = std::chrono::duration_cast<seconds>(
                                line.wallClock.time_since_epoch()).count();
    EXPECT_LE(std::llabs(unixTime - clock), 2) << "answer " << outcomes.size();

    // Guards the reads of the next two lines, which the output would lack if it broke off inside a
    // block.
    ASSERT_LT(static_cast<std::size_t>(i + 2), lines.size());
    std::smatch timeMatch;
    const std::string& hms = lines[static_cast<std::size_t>(i + 1)].text;
    ASSERT_TRUE(std::regex_match(hms, timeMatch, timeLine)) << hms;
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // Worked out from the printed Unix time and not from this machine's clock, so the match is
    // exact even when the answer itself is a second off. The time of day is UTC.
    EXPECT_EQ(std::stoi(timeMatch[1]), utc.tm_hour);
    EXPECT_EQ(std::stoi(timeMatch[2]), utc.tm_min);
    EXPECT_EQ(std::stoi(timeMatch[3]), utc.tm_sec);
    EXPECT_EQ(lines[static_cast<std::size_t>(i + 2)].text, "");
  }
  ASSERT_EQ(outcomes.size(), 5u) << out;
  EXPECT_EQ(LineIndex(run, "!!! NTP Receive Failed in Time Service Client Library !!!"), -1);
  ExpectPauses(run, outcomes, 5.5);
}

// A scripted server on 127.0.0.1:123 answering each of the five requests in
// its own way.
TEST(FullRun, ScriptedAnswersArePrintedAsTheyCome) {
  // Bound before the program starts, so that the first request finds an open port.
  UdpPeer server("127.0.0.1", 123);
  UdpPeer stranger("127.0.0.1", 0);
  std::vector<Datagram> requests;
  std::vector<steady_clock::time_point> requestTimes;
  std::thread responder([&] {
    for (int i = 0; i < 5; ++i) {
      std::optional<Datagram> request = server.Receive(milliseconds(30000));
      // Giving up after 30 seconds lets the join below return even when the program stops asking;
      // the check for five requests then reports it.
      if (!request) return;
      // Both vectors are written only by this thread and read only after the join, so they need no
      // lock.
      requestTimes.push_back(steady_clock::now());
      requests.push_back(*request);
      // 0x83AA7E80 is 2208988800, the seconds from 1900 to 1970, and the subtraction is expected
      // to wrap at 32 bits. One second less gives 4294967295, and a timestamp of 0 gives 2^32 -
      // 2208988800 = 2085978496. The short datagram ends before the transmit seconds at byte 40.
      // The third reply is well formed and fails only because it comes from another port.
      switch (i) {
        case 0: server.Send(request->sender, NtpReply(0x83AA7E7F)); break;  // 2^32 - 1
        case 1: server.Send(request->sender, NtpReply(0x83AA7E81, 20)); break;  // short
        case 2: stranger.Send(request->sender, NtpReply(0x83AA7E81)); break;  // wrong port
        case 3: server.Send(request->sender, NtpReply(0)); break;
        case 4: server.Send(request->sender, NtpReply(0x83AA7E80u + 12502, 48, 0xFF)); break;
      }
    }
  });

  RunOptions options;
  options.argv = {ProgramPath(), "12"};
  options.hosts = HostsMapping({"wolfnisttime.com"}, "127.0.0.1");
  ProgramRun run(options);
  run.CloseInput();
  run.ReadToEnd();
  responder.join();

  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.ErrorOutput(), "");
  // The blocks follow the order of the switch above. In the last one 12502 is 3 * 3600 + 28 * 60 +
  // 22, hence 3:28:22.
  EXPECT_EQ(run.Output(), kBanner + Domain("wolfnisttime.com") + Resolved("127.0.0.1") + kAsking +
                              Answer("4294967295", 6, 28, 15) + kReceiveFailed + kReceiveFailed +
                              Answer("2085978496", 6, 28, 16) + Answer("12502", 3, 28, 22) +
                              kPrompt);
  ASSERT_EQ(requests.size(), 5u);
  for (const Datagram& request : requests) EXPECT_EQ(request.Text(), ClientRequest());
  for (std::size_t i = 1; i < requestTimes.size(); ++i) {
    // Measured where the requests arrive, so it shows the program's own pace whatever the timing
    // of its output: 5.5 s less a margin of 0.1 s.
    EXPECT_GE(SecondsBetween(requestTimes[i - 1], requestTimes[i]), 5.4);
  }
  std::vector<int> outcomes;
  for (int i = 0; i < static_cast<int>(run.Lines().size()); ++i) {
    const std::string& text = run.Lines()[static_cast<std::size_t>(i)].text;
    // rfind with position 0 tests only the start of the line. Either kind of first line counts as
    // an outcome, as this run mixes answers and failures.
    if (text.rfind("Unix Time", 0) == 0 || text.rfind("!!! NTP", 0) == 0) outcomes.push_back(i);
  }
  ASSERT_EQ(outcomes.size(), 5u);
  ExpectPauses(run, outcomes, 5.5);
}

struct AllFailCase {
  const char* name;
  const char* index;
  const char* host;
  const char* address;  // what the host name maps to
  std::string message;
  double cycle;  // a failed send skips the 500 ms wait
};

void PrintTo(const AllFailCase& c, std::ostream* os) { *os << c.name; }

class AllQueriesFailTest : public ::testing::TestWithParam<AllFailCase> {};

TEST_P(AllQueriesFailTest, FiveMessagesAndStatusZero) {
  const AllFailCase& c = GetParam();
  RunOptions options;
  options.argv = {ProgramPath(), c.index};
  options.hosts = HostsMapping({c.host}, c.address);
  ProgramRun run(options);
  run.CloseInput();
  run.ReadToEnd();
  // Failed queries do not make the run a failure: the status is 0 even when all five fail.
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.ErrorOutput(), "");
  std::string expected = kBanner + Domain(c.host) + Resolved(c.address) + kAsking;
  for (int i = 0; i < 5; ++i) expected += c.message;
  EXPECT_EQ(run.Output(), expected + kPrompt);
  std::vector<int> outcomes;
  for (int i = 0; i < static_cast<int>(run.Lines().size()); ++i) {
    if (run.Lines()[static_cast<std::size_t>(i)].text.rfind("!!! NTP", 0) == 0) {
      outcomes.push_back(i);
    }
  }
  ASSERT_EQ(outcomes.size(), 5u);
  // A query that was sent waits its 500 ms for an answer, which makes 5.5 s; a refused send goes
  // straight to the pause, which leaves 5.0 s.
  ExpectPauses(run, outcomes, c.cycle);
}

INSTANTIATE_TEST_SUITE_P(
    FullRun, AllQueriesFailTest,
    ::testing::Values(
        // Nothing listens on port 123.
        AllFailCase{"NoServer", "10", "nist1-la.ustiming.org", "127.0.0.1", kReceiveFailed, 5.5},
        // Linux refuses to send to the broadcast address from a socket not
        // allowed to broadcast.
        AllFailCase{"SendRefused", "11", "time.windows.com", "255.255.255.255", kSendFailed, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
