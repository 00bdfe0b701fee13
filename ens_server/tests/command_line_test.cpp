// The program's face: help, version, and exit statuses that say what failed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include "ens_server/tests/server_process.h"

namespace ens_server::testing {
namespace {

// Runs the server program as a child process and judges it by what an operator or a script sees:
// exit status, the two output streams, the log, and whether its ports accept connections. Cases
// where the program ends by itself go through RunServer() and inspect the finished run, while
// cases where it keeps serving hold a ServerProcess, wait for kReady before touching it, and then
// use Client connections or signals. Bad arguments and taken ports are tables of parameters fed to
// one test body each, so a new case is normally one more row. The tests use fixed port numbers,
// among them the defaults 4000 and 8008, so two of them running at once on one host would collide.
TEST(CommandLine, HelpDescribesOptionsAndExitStatuses) {
  const Finished run = RunServer({"--help"});
  EXPECT_EQ(run.status, 0);
  // Each text is looked up on its own, so neither order nor layout matters, and an option missing
  // from this list is not checked. The last two tie the help to the statuses 64 and 69 that the
  // refusal tests below expect.
  for (const char* text : {"Usage: ens-server", "--directory-port", "--no-directory", "--ens-port", "--no-ens",
                           "--bind", "--advertise", "--queue-limit", "--queue-budget", "--max-names",
                           "--max-connections-per-address", "--max-connections", "--partial-record-timeout",
                           "--metrics", "--http ADDR:PORT", "--max-watchers N", "--acl FILE", "--federation-key FILE",
                           "--mqtt URL", "--mqtt-prefix P", "--mqtt-creds FILE", "--mqtt-tls-ca FILE", "--mqtt-discovery",
                           "--version", "64 bad argument",
                           "69 port in use"}) {
    EXPECT_NE(run.output.find(text), std::string::npos) << text;
  }
  // Help that was asked for is normal output, so the error stream must stay empty; a refused
  // command line is the reverse.
  EXPECT_EQ(run.errors, "");
}

// The whole output is compared, so one extra line fails it. ENS_PROJECT_VERSION has to be a string
// literal, because it is joined to its neighbours at compile time.
TEST(CommandLine, VersionIsTheProjectVersion) {
  for (const char* spelling : {"--version", "-V"}) {
    const Finished run = RunServer({spelling});
    EXPECT_EQ(run.status, 0) << spelling;
    EXPECT_EQ(run.output, "ens-server " ENS_PROJECT_VERSION "\n") << spelling;
  }
}

// One refused command line and the words that must explain the refusal.
struct BadArguments {
  std::vector<std::string> arguments;
  // A fragment searched for in the error text, not the whole message, so a row can stop before the
  // explanation in parentheses or include it to pin the stated range.
  const char* complaint;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadArguments. Without it a failing case would be shown as raw bytes rather than as its command
// line.
void PrintTo(const BadArguments& c, std::ostream* os) {
  for (const auto& a : c.arguments) *os << a << ' ';
}

class CommandLineRefuses : public ::testing::TestWithParam<BadArguments> {};

TEST_P(CommandLineRefuses, WithUsageStatusAndReason) {
  const Finished run = RunServer(GetParam().arguments);
  // 64 is EX_USAGE in sysexits.h, which lets a calling script tell a wrong command line from a
  // port it could not get (69).
  EXPECT_EQ(run.status, 64);
  EXPECT_NE(run.errors.find(GetParam().complaint), std::string::npos) << run.errors;
  // Every refusal must also point to the help, whatever its specific complaint.
  EXPECT_NE(run.errors.find("--help"), std::string::npos);
  // Nothing may reach standard output, so a pipeline reading it never takes a complaint for data.
  EXPECT_EQ(run.output, "");
}

// Many rows sit just outside a limit: 65536 is one more than a 16-bit port can hold, and 65
// threads one more than the 64 allowed. Others combine options that are valid alone, such as
// --no-ens with --no-directory. No name generator is given, so cases are numbered from 0 by
// position, and a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefuses,
    ::testing::Values(BadArguments{{"--bogus"}, "unknown argument '--bogus'"},
                      BadArguments{{"extra"}, "unknown argument 'extra'"},
                      // Found by the fuzzer: what followed "--" was never read.
                      BadArguments{{"--", "--no-ens"}, "unknown argument '--'"},
                      BadArguments{{"--"}, "unknown argument '--'"},
                      BadArguments{{"--ens-port"}, "needs a port"},
                      BadArguments{{"--ens-port", "65536"}, "bad ENS port '65536'"},
                      BadArguments{{"--ens-port", "-1"}, "bad ENS port"},
                      BadArguments{{"--ens-port=40x"}, "bad ENS port '40x'"},
                      BadArguments{{"--directory-port", "0"}, "bad directory port '0'"},
                      BadArguments{{"--bind", "127.1"}, "bad bind address"},
                      BadArguments{{"--bind", "host1"}, "bad bind address"},
                      BadArguments{{"--advertise", "0.0.0.0"}, "bad advertised address"},
                      BadArguments{{"--queue-limit", "0"}, "bad queue limit"},
                      BadArguments{{"--queue-budget", "0"}, "bad queue budget '0' (1 to 1048576 MiB)"},
                      BadArguments{{"--queue-budget"}, "option '--queue-budget' needs a number of MiB"},
                      BadArguments{{"--max-names", "0"}, "bad name limit '0'"},
                      BadArguments{{"--max-connections-per-address=x"}, "bad per-address limit 'x'"},
                      BadArguments{{"--max-connections", "-3"}, "bad connection limit '-3'"},
                      BadArguments{{"--partial-record-timeout", "0"}, "bad partial-record timeout '0'"},
                      BadArguments{{"--partial-record-timeout"}, "option '--partial-record-timeout' needs a number of seconds"},
                      BadArguments{{"--metrics", "9100"}, "bad metrics address '9100' (ADDR:PORT"},
                      BadArguments{{"--metrics", "127.0.0.1:0"}, "bad metrics address '127.0.0.1:0'"},
                      BadArguments{{"--metrics=localhost:9100"}, "bad metrics address 'localhost:9100'"},
                      BadArguments{{"--metrics"}, "option '--metrics' needs an IPv4 address and a port"},
                      BadArguments{{"--http", "8080"}, "bad HTTP address '8080' (ADDR:PORT"},
                      BadArguments{{"--http"}, "option '--http' needs an IPv4 address and a port"},
                      BadArguments{{"--http", "127.0.0.1:9100", "--metrics", "127.0.0.1:9100"},
                                   "--metrics and --http name the same address"},
                      BadArguments{{"--max-watchers", "0"}, "bad watcher limit '0' (1 to 4096 streams)"},
                      BadArguments{{"--threads", "0"}, "bad thread count '0' (1 to 64)"},
                      BadArguments{{"--threads", "65"}, "bad thread count '65'"},
                      BadArguments{{"--verbose=1"}, "option '--verbose' takes no value"},
                      BadArguments{{"--help=yes"}, "takes no value"},
                      BadArguments{{"--no-ens", "--no-directory"}, "nothing to serve"},
                      BadArguments{{"--no-ens", "--ens-port", "0"}, "needs the ENS server's port"},
                      BadArguments{{"--max-retained", "0"}, "bad retained-name limit '0' (1 to 16777216 names)"},
                      BadArguments{{"--retain", "--no-ens"}, "--retain needs the ENS server (no --no-ens)"},
                      BadArguments{{"--acl"}, "option '--acl' needs a file"},
                      BadArguments{{"--acl="}, "option '--acl' needs a file"},
                      BadArguments{{"--acl", "--verbose"}, "bad rules file '--verbose' (one whose name begins with '-': ./--verbose)"},
                      BadArguments{{"--no-ens", "--acl", "/etc/hosts"}, "--acl needs the ENS server (no --no-ens)"},
                      // Every address- or URL-shaped value is checked before anything starts.
                      BadArguments{{"--bind", ""}, "bad bind address ''"},
                      BadArguments{{"--advertise", "10.0.0.256"}, "bad advertised address '10.0.0.256'"},
                      BadArguments{{"--metrics", "127.0.0.1:65536"}, "bad metrics address '127.0.0.1:65536'"},
                      BadArguments{{"--http", "localhost:8080"}, "bad HTTP address 'localhost:8080'"},
                      BadArguments{{"--http", "127.0.0.1:"}, "bad HTTP address '127.0.0.1:'"},
                      BadArguments{{"--federation", "garbage"},
                                   "bad federation URL 'garbage' (nats://HOST[:PORT] or tls://HOST[:PORT])"},
                      BadArguments{{"--federation", "127.0.0.1:4222"}, "bad federation URL '127.0.0.1:4222'"},
                      BadArguments{{"--federation", "http://127.0.0.1:4222"}, "bad federation URL 'http://127.0.0.1:4222'"},
                      BadArguments{{"--federation", "NATS://127.0.0.1:4222"}, "bad federation URL 'NATS://127.0.0.1:4222'"},
                      BadArguments{{"--federation", "nats://"}, "bad federation URL 'nats://'"},
                      BadArguments{{"--federation", "nats://:4222"}, "bad federation URL 'nats://:4222'"},
                      BadArguments{{"--federation", "nats://host name:4222"}, "bad federation URL 'nats://host name:4222'"},
                      BadArguments{{"--federation", "nats://a..b:4222"}, "bad federation URL 'nats://a..b:4222'"},
                      BadArguments{{"--federation", "nats://127.0.0.1:0"}, "bad federation URL 'nats://127.0.0.1:0'"},
                      BadArguments{{"--federation", "nats://127.0.0.1:65536"}, "bad federation URL 'nats://127.0.0.1:65536'"},
                      BadArguments{{"--federation", "nats://127.0.0.1:"}, "bad federation URL 'nats://127.0.0.1:'"},
                      BadArguments{{"--federation", "nats://127.0.0.1:4x"}, "bad federation URL 'nats://127.0.0.1:4x'"},
                      BadArguments{{"--federation", "nats://127.0.0.1:4222/x"}, "bad federation URL 'nats://127.0.0.1:4222/x'"},
                      BadArguments{{"--federation", "nats://[::1"}, "bad federation URL 'nats://[::1'"},
                      BadArguments{{"--federation", "nats://[nohost]:4222"}, "bad federation URL 'nats://[nohost]:4222'"},
                      BadArguments{{"--federation", "nats://[::1]4222"}, "bad federation URL 'nats://[::1]4222'"},
                      // The second of two, and its password never shown.
                      BadArguments{{"--federation", "nats://127.0.0.1:4222,tls//u:secret@b:4222"},
                                   "bad federation URL 'tls//u:secret@b:4222'"},
                      BadArguments{{"--federation", "nats://u:secret@:4222"}, "bad federation URL 'nats://***@:4222'"},
                      // Found by the fuzzer: an option taken for the value before it, so "--" went unread.
                      BadArguments{{"--federation", "nats://a:4222", "--federation-prefix", "--"}, "bad federation prefix '--'"},
                      BadArguments{{"--federation", "nats://a:4222", "--federation-key", "--verbose"},
                                   "bad key file '--verbose' (one whose name begins with '-': ./--verbose)"},
                      BadArguments{{"--federation", "nats://a:4222", "--federation-creds", "-"}, "bad credentials file '-'"},
                      BadArguments{{"--mqtt", "garbage"}, "bad broker URL 'garbage' (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
                      BadArguments{{"--mqtt", "tcp://broker:1883"}, "bad broker URL 'tcp://broker:1883'"},
                      BadArguments{{"--mqtt", "mqtt://broker:0"}, "bad broker URL 'mqtt://broker:0'"},
                      BadArguments{{"--mqtt", "mqtt://"}, "bad broker URL 'mqtt://'"},
                      BadArguments{{"--mqtt", "mqtt://b", "--mqtt-prefix", "a/#"}, "bad MQTT prefix 'a/#'"},
                      BadArguments{{"--mqtt", "mqtt://b", "--mqtt-prefix", "$SYS"}, "bad MQTT prefix '$SYS'"},
                      BadArguments{{"--mqtt", "mqtt://b", "--mqtt-creds", "-x"}, "bad credentials file '-x'"},
                      BadArguments{{"--mqtt-discovery"}, "--mqtt-creds, --mqtt-tls-ca and --mqtt-discovery need --mqtt"},
                      BadArguments{{"--mqtt", "mqtt://b", "--mqtt-tls-ca", "ca.pem"}, "--mqtt-tls-ca needs an mqtts:// URL"},
                      BadArguments{{"--mqtt", "mqtt://b", "--no-ens"}, "--mqtt needs the ENS server (no --no-ens)"}));

// A well-formed URL whose cluster is not there (yet) is no reason not to serve.
TEST(CommandLine, AWellFormedButUnreachableClusterStillStarts) {
  // Between them these cover an explicit port, a port left out, a host name under tls, credentials
  // with a bracketed IPv6 address, and a comma-separated list of two.
  for (const char* urls : {"nats://127.0.0.1:4299", "nats://127.0.0.1", "tls://localhost:4299",
                           "nats://ens-a:secret@[::1]:4299", "nats://127.0.0.1:4299,nats://127.0.0.2:4299"}) {
    SCOPED_TRACE(urls);
    ServerProcess server({"--no-directory", "--federation", urls});
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    // Waited for separately from kReady: the server must both serve and report that the join
    // failed, and this does not depend on which line comes first.
    EXPECT_TRUE(server.WaitForLog("federation: cannot join yet")) << server.Log();
    // Only the fourth URL carries this password, so the check has force in that pass alone. It
    // comes after the join failure has been logged, since a message about the URL is where a
    // password could show up.
    EXPECT_EQ(server.CountInLog("secret"), 0u);
    // An unreachable cluster must not hold up or spoil the shutdown. The server has also exited
    // before the next pass starts another on the same ENS port.
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

// The default --max-connections, as the help and the man page word it: the
// open-file limit less 16, and 3 more for each thread past the first.
TEST(CommandLine, TheConnectionLimitIsTheOpenFileLimitLessTheServersOwn) {
  // Must agree with the --nofile=1000 given to prlimit below. Whole numbers of this size are exact
  // in a double, so comparing with EXPECT_EQ is sound.
  constexpr double kOpenFiles = 1000;
  // The reserve is 16 + 3 * (threads - 1): 16 for one thread, 16 + 9 = 25 for four, 16 + 45 = 61
  // for sixteen. Only the first element spells out std::pair; the list's type is deduced from it
  // and the others convert to it.
  for (const auto& [threads, reserve] : {std::pair{"1", 16}, {"4", 25}, {"16", 61}}) {
    SCOPED_TRACE(threads);
    // The limit is set through prlimit on the server's process alone, leaving the test's own
    // descriptors as they were. The metrics address is there only so that the limit can be read
    // back.
    ServerProcess server({"--no-directory", "--threads", threads, "--metrics", "127.0.0.1:9100"},
                         {"prlimit", "--nofile=1000", "--"});
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    // The expected samples are 984, 975 and 939 for 1, 4 and 16 threads.
    EXPECT_EQ(SampleValue(Scrape(), "ens_connection_limit"), kOpenFiles - reserve);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

// Each case takes the port away before the server starts.
struct TakenResource {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // SOCK_STREAM for the ENS and live view ports, SOCK_DGRAM for the directory; it also decides
  // whether the blocker listens.
  int socketType;
  // The port the blocker occupies. In BindAddressNotHere it plays no part in the failure, but the
  // test body always binds something, so that row needs a value too.
  std::uint16_t port;
  std::vector<std::string> arguments;
  const char* complaint;
};

void PrintTo(const TakenResource& c, std::ostream* os) { *os << c.name; }

class ServerUnavailable : public ::testing::TestWithParam<TakenResource> {};

// The blocker is held for the whole run of the server, so the startup failure is certain and not a
// matter of timing.
TEST_P(ServerUnavailable, ExitsWithStatus69) {
  const TakenResource& taken = GetParam();
  // Owns the socket until the test ends; closing it earlier would free the port before the server
  // tried it, and the server would start.
  UniqueFd blocker(::socket(AF_INET, taken.socketType, 0));
  // Bound on the wildcard address, so it conflicts with whichever local address the server picks
  // for that port.
  const sockaddr_in address = Address("0.0.0.0", taken.port);
  ASSERT_EQ(::bind(blocker.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A datagram socket holds its port by bind() alone, and listen() on it would fail. For TCP, a
  // listening socket keeps the port on Linux even from a server that sets SO_REUSEADDR.
  if (taken.socketType == SOCK_STREAM) {
    ASSERT_EQ(::listen(blocker.Get(), 1), 0);
  }

  const Finished run = RunServer(taken.arguments);
  // 69 is EX_UNAVAILABLE in sysexits.h: the command line was fine, but something it needs could
  // not be had.
  EXPECT_EQ(run.status, 69);
  EXPECT_NE(run.errors.find(taken.complaint), std::string::npos) << run.errors;
  // A server that failed to get a port must not have announced itself ready first, or whoever
  // waits for that line would be misled.
  EXPECT_EQ(run.errors.find(kReady), std::string::npos);
}

// Rows with no arguments prove the default ports, the others a port or address chosen by option.
// Each complaint about a port names its transport, so a mix-up of tcp and udp would fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUnavailable,
    ::testing::Values(
        TakenResource{"EnsPortInUse", SOCK_STREAM, 4000, {}, "cannot serve ENS on 0.0.0.0:4000/tcp: Address already in use"},
        TakenResource{"MovedEnsPortInUse", SOCK_STREAM, 4100, {"--ens-port", "4100"}, "4100/tcp: Address already in use"},
        TakenResource{"DirectoryPortInUse", SOCK_DGRAM, 8008, {}, "cannot serve the directory on 0.0.0.0:8008/udp: Address already in use"},
        TakenResource{"LiveViewPortInUse", SOCK_STREAM, 8080, {"--http", "0.0.0.0:8080"},
                      "cannot serve the live view on 0.0.0.0:8080/tcp: Address already in use"},
        // Not an address of this host: nothing to bind, nothing sent.
        TakenResource{"BindAddressNotHere", SOCK_DGRAM, 9, {"--bind", "10.1.2.3"}, "Cannot assign requested address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, PortsCanBeMovedOrSwitchedOff) {
  // The defaults stay free when both are moved, and an unserved one is not bound.
  ServerProcess server({"--ens-port", "4100", "--directory-port", "8100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  EXPECT_TRUE(Client(4100).connected());
  // Nothing may listen on the default port once --ens-port has moved the service.
  EXPECT_FALSE(Client(4000).connected());
  // Started while the first server still runs, and given no directory port: it can only become
  // ready if the first one really left the default free. The ENS port is named although this
  // server does not serve it, which is allowed; the table above refuses only 0 there.
  ServerProcess directoryOnly({"--no-ens", "--ens-port", "4000"});
  ASSERT_TRUE(directoryOnly.WaitForLog(kReady));
  EXPECT_FALSE(Client(4000).connected());
  EXPECT_EQ(directoryOnly.CountInLog("ENS listening"), 0u);
}

// The parameter is the signal number to send.
class Shutdown : public ::testing::TestWithParam<int> {};

TEST_P(Shutdown, OnSignalClosesEveryConnectionAndExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber;
  ASSERT_TRUE(subscriber.Subscribe(ens::kTemperatureEvent));
  ASSERT_TRUE(subscriber.Barrier());
  Client publisher;
  // A successful connect shows only that the kernel took the connection. The barrier makes sure
  // the server itself is serving this client before the signal arrives, so the shutdown has two
  // live connections to close, one subscribed and one idle.
  ASSERT_TRUE(publisher.Barrier());

  EXPECT_EQ(server.Stop(GetParam()), 0);
  EXPECT_TRUE(subscriber.WaitForClose());
  EXPECT_TRUE(publisher.WaitForClose());
  // Read after Stop() has returned the exit status, so the log is that of a finished process. The
  // signal's name is checked because both signals lead to the same exit status.
  EXPECT_NE(server.Log().find(GetParam() == SIGINT ? "received SIGINT" : "received SIGTERM"), std::string::npos);
  EXPECT_NE(server.Log().find("stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// The default action of SIGHUP is to end the process, so a server that did not handle it would die
// here.
TEST(Hangup, IsLoggedAndTheServerServesOn) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber;
  ASSERT_TRUE(subscriber.Subscribe(ens::kTemperatureEvent));
  ASSERT_TRUE(subscriber.Barrier());

  // Success means only that the signal was sent; the log line awaited next shows that the server
  // has acted on it, so the publish below surely comes afterwards.
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("ens-server: received SIGHUP: nothing to reload, serving on\n"));
  Client publisher;
  ASSERT_TRUE(publisher.Publish(ens::kTemperatureEvent, "21.5"));
  // The subscription was made before the signal, so receiving this value shows that the hangup
  // kept both the connection and what it had subscribed to.
  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "21.5");

  // A hangup must not use up or disturb the later orderly shutdown.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_TRUE(subscriber.WaitForClose());
  EXPECT_NE(server.Log().find("ens-server: received SIGTERM, shutting down\n"), std::string::npos);
}

}  // namespace
}  // namespace ens_server::testing
