#include "ens_server/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "ens_server/federation.h"

namespace ens_server {
namespace {

bool ParseNumber(std::string_view text, unsigned long long max, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

bool ParseAddress(const char* text, in_addr& address) { return ::inet_pton(AF_INET, text, &address) == 1; }

// ADDR:PORT, the port not 0.
bool ParseEndpoint(const std::string& text, sockaddr_in& address) {
  const std::size_t colon = text.rfind(':');
  unsigned long long port = 0;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos || !ParseAddress(text.substr(0, colon).c_str(), address.sin_addr) ||
      !ParseNumber(std::string_view(text).substr(colon + 1), 65535, port) || port == 0)
    return false;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return true;
}

enum Key : int {
  kHelp = 'h',
  kVersion = 'V',
  kNoDirectory = 256,
  kNoEns,
  kVerbose,
  kDirectoryPort,
  kEnsPort,
  kBind,
  kAdvertise,
  kQueueLimit,
  kQueueBudget,
  kMaxNames,
  kMaxPerAddress,
  kMaxConnections,
  kPartialTimeout,
  kThreads,
  kMetrics,
  kHttp,
  kMaxWatchers,
  kFederation,
  kFederationPrefix,
  kFederationCreds,
  kFederationTlsCa,
  kFederationKey,
  kRetain,
  kMaxRetained,
  kAcl,
};

const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"no-directory", no_argument, nullptr, kNoDirectory},
    {"no-ens", no_argument, nullptr, kNoEns},
    {"verbose", no_argument, nullptr, kVerbose},
    {"directory-port", required_argument, nullptr, kDirectoryPort},
    {"ens-port", required_argument, nullptr, kEnsPort},
    {"bind", required_argument, nullptr, kBind},
    {"advertise", required_argument, nullptr, kAdvertise},
    {"queue-limit", required_argument, nullptr, kQueueLimit},
    {"queue-budget", required_argument, nullptr, kQueueBudget},
    {"max-names", required_argument, nullptr, kMaxNames},
    {"max-connections-per-address", required_argument, nullptr, kMaxPerAddress},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"partial-record-timeout", required_argument, nullptr, kPartialTimeout},
    {"threads", required_argument, nullptr, kThreads},
    {"metrics", required_argument, nullptr, kMetrics},
    {"http", required_argument, nullptr, kHttp},
    {"max-watchers", required_argument, nullptr, kMaxWatchers},
    {"federation", required_argument, nullptr, kFederation},
    {"federation-prefix", required_argument, nullptr, kFederationPrefix},
    {"federation-creds", required_argument, nullptr, kFederationCreds},
    {"federation-tls-ca", required_argument, nullptr, kFederationTlsCa},
    {"federation-key", required_argument, nullptr, kFederationKey},
    {"retain", no_argument, nullptr, kRetain},
    {"max-retained", required_argument, nullptr, kMaxRetained},
    {"acl", required_argument, nullptr, kAcl},
    {nullptr, 0, nullptr, 0},
};

// What a missing value would have been, for the complaint.
const char* ValueKind(int key) {
  switch (key) {
    case kDirectoryPort:
    case kEnsPort:
      return "a port";
    case kBind:
    case kAdvertise:
      return "an IPv4 address";
    case kQueueLimit:
      return "a number of records";
    case kQueueBudget:
      return "a number of MiB";
    case kPartialTimeout:
      return "a number of seconds";
    case kThreads:
      return "a number of threads";
    case kMetrics:
    case kHttp:
      return "an IPv4 address and a port";
    case kFederation:
      return "NATS URLs";
    case kFederationPrefix:
      return "a subject prefix";
    case kFederationCreds:
    case kFederationTlsCa:
    case kFederationKey:
    case kAcl:
      return "a file";
    default:
      return "a number";
  }
}

const char* NameOf(int key) {
  for (const option& o : kOptions) {
    if (o.name != nullptr && o.val == key) return o.name;
  }
  return "?";
}

}  // namespace

std::size_t UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  const auto count = static_cast<std::size_t>(CPU_COUNT(&cores));
  return count == 0 ? 1 : count > kMaxThreads ? kMaxThreads : count;
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  Options& options = parsed.options;
  auto fail = [&parsed](std::string message) {
    parsed.command = Command::Error;
    parsed.error = std::move(message);
    return parsed;
  };

  // getopt_long wants writable pointers; with "-" first it never permutes them.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  ::optind = 0;  // a full restart, for parsing more than one command line
  ::opterr = 0;  // the complaints are ours
  for (;;) {
    const int key = ::getopt_long(argc, args.data(), "-:hV", kOptions, nullptr);
    if (key == -1) break;
    const std::string value = ::optarg != nullptr ? ::optarg : "";
    unsigned long long number = 0;
    switch (key) {
      case 1:
        return fail("unknown argument '" + value + "'");
      case ':':
        return fail("option '--" + std::string(NameOf(::optopt)) + "' needs " + ValueKind(::optopt));
      case '?': {
        const char* given = args[::optind - 1];
        if (::optopt != 0 && std::strchr(given, '=') != nullptr) {
          return fail("option '--" + std::string(NameOf(::optopt)) + "' takes no value");
        }
        return fail("unknown argument '" + std::string(given) + "'");
      }
      case kHelp:
        parsed.command = Command::Help;
        return parsed;
      case kVersion:
        parsed.command = Command::Version;
        return parsed;
      case kNoDirectory:
        options.directory = false;
        break;
      case kNoEns:
        options.ens = false;
        break;
      case kVerbose:
        options.verbose = true;
        break;
      case kDirectoryPort:
        if (!ParseNumber(value, 65535, number) || number == 0)
          return fail("bad directory port '" + value + "' (1 to 65535)");
        options.directoryPort = static_cast<std::uint16_t>(number);
        break;
      case kEnsPort:
        if (!ParseNumber(value, 65535, number)) return fail("bad ENS port '" + value + "' (0 to 65535)");
        options.ensPort = static_cast<std::uint16_t>(number);
        break;
      case kBind:
        if (!ParseAddress(value.c_str(), options.bindAddress)) return fail("bad bind address '" + value + "'");
        break;
      case kAdvertise: {
        in_addr address{};
        if (!ParseAddress(value.c_str(), address) || address.s_addr == htonl(INADDR_ANY))
          return fail("bad advertised address '" + value + "'");
        options.advertiseAddress = address;
        break;
      }
      case kQueueLimit:
        if (!ParseNumber(value, 1u << 24, number) || number == 0)
          return fail("bad queue limit '" + value + "' (1 to 16777216 records)");
        options.queueLimit = static_cast<std::size_t>(number);
        break;
      case kQueueBudget:
        if (!ParseNumber(value, 1u << 20, number) || number == 0)
          return fail("bad queue budget '" + value + "' (1 to 1048576 MiB)");
        options.queueBudgetMiB = static_cast<std::size_t>(number);
        break;
      case kMaxNames:
        if (!ParseNumber(value, 1u << 24, number) || number == 0)
          return fail("bad name limit '" + value + "' (1 to 16777216 names)");
        options.nameLimit = static_cast<std::size_t>(number);
        break;
      case kMaxPerAddress:
        if (!ParseNumber(value, 1u << 24, number) || number == 0)
          return fail("bad per-address limit '" + value + "' (1 to 16777216 connections)");
        options.perAddressLimit = static_cast<std::size_t>(number);
        break;
      case kMaxConnections:
        if (!ParseNumber(value, 1u << 24, number) || number == 0)
          return fail("bad connection limit '" + value + "' (1 to 16777216 connections)");
        options.connectionLimit = static_cast<std::size_t>(number);
        break;
      case kPartialTimeout:
        if (!ParseNumber(value, 86400, number) || number == 0)
          return fail("bad partial-record timeout '" + value + "' (1 to 86400 seconds)");
        options.partialRecordTimeout = std::chrono::seconds(number);
        break;
      case kThreads:
        if (!ParseNumber(value, kMaxThreads, number) || number == 0)
          return fail("bad thread count '" + value + "' (1 to " + std::to_string(kMaxThreads) + ")");
        options.threads = static_cast<std::size_t>(number);
        break;
      case kMetrics: {
        sockaddr_in address{};
        if (!ParseEndpoint(value, address))
          return fail("bad metrics address '" + value + "' (ADDR:PORT, such as 127.0.0.1:9100)");
        options.metricsAddress = address;
        break;
      }
      case kRetain:
        options.retain = true;
        break;
      case kMaxRetained:
        if (!ParseNumber(value, 1u << 24, number) || number == 0)
          return fail("bad retained-name limit '" + value + "' (1 to 16777216 names)");
        options.maxRetained = static_cast<std::size_t>(number);
        break;
      case kHttp: {
        sockaddr_in address{};
        if (!ParseEndpoint(value, address))
          return fail("bad HTTP address '" + value + "' (ADDR:PORT, such as 127.0.0.1:8080)");
        options.httpAddress = address;
        break;
      }
      case kMaxWatchers:
        if (!ParseNumber(value, 4096, number) || number == 0)
          return fail("bad watcher limit '" + value + "' (1 to 4096 streams)");
        options.watcherLimit = static_cast<std::size_t>(number);
        break;
      case kFederation:
        options.federationUrls.clear();
        for (std::size_t at = 0; at <= value.size();) {
          const std::size_t comma = std::min(value.find(',', at), value.size());
          const std::string url = value.substr(at, comma - at);
          if (url.empty()) return fail("bad federation URL list '" + RedactUrl(value) + "'");
          options.federationUrls.push_back(url);
          at = comma + 1;
        }
        break;
      case kFederationPrefix:
        if (!IsValidPrefix(value))
          return fail("bad federation prefix '" + value + "' (dot-separated letters, digits, '-' and '_')");
        options.federationPrefix = value;
        break;
      case kFederationCreds:
      case kFederationTlsCa:
      case kFederationKey:
        if (value.empty()) return fail("option '--" + std::string(NameOf(key)) + "' needs a file");
        (key == kFederationCreds ? options.federationCredentials
         : key == kFederationTlsCa ? options.federationTlsCa
                                   : options.federationKey) = value;
        break;
      case kAcl:
        if (value.empty()) return fail("option '--acl' needs a file");
        // Most likely an option given where the file was forgotten.
        if (value[0] == '-') return fail("bad rules file '" + value + "' (one whose name begins with '-': ./" + value + ")");
        options.accessRulesFile = value;
        break;
      default:
        return fail("unknown argument '" + std::string(args[::optind - 1]) + "'");
    }
  }

  // getopt_long ends the options at "--" and reads nothing after it; refused,
  // so that no argument given goes unread.
  if (::optind > 1 && std::strcmp(args[::optind - 1], "--") == 0) return fail("unknown argument '--'");
  if (!options.directory && !options.ens) return fail("--no-directory and --no-ens leave nothing to serve");
  if (!options.ens && options.ensPort == 0)
    return fail("with --no-ens the directory needs the ENS server's port (--ens-port)");
  if (!options.ens && !options.federationUrls.empty()) return fail("--federation needs the ENS server (no --no-ens)");
  if (!options.ens && options.retain) return fail("--retain needs the ENS server (no --no-ens)");
  if (!options.ens && !options.accessRulesFile.empty()) return fail("--acl needs the ENS server (no --no-ens)");
  if (options.metricsAddress && options.httpAddress &&
      options.metricsAddress->sin_addr.s_addr == options.httpAddress->sin_addr.s_addr &&
      options.metricsAddress->sin_port == options.httpAddress->sin_port)
    return fail("--metrics and --http name the same address; --http serves /metrics too");
  if (options.federationUrls.empty() && (!options.federationCredentials.empty() || !options.federationTlsCa.empty()))
    return fail("--federation-creds and --federation-tls-ca need --federation");
  if (options.federationUrls.empty() && !options.federationKey.empty())
    return fail("--federation-key needs --federation");
  return parsed;
}

std::string HelpText() {
  return "Usage: ens-server [OPTION]...\n"
         "Serves the Directory Service (UDP) and the ENS notification server (TCP)\n"
         "for Varnel and Ostrum.\n"
         "\n"
         "  --directory-port PORT  UDP port of the Directory Service (default 8008)\n"
         "  --no-directory         do not serve the Directory Service\n"
         "  --ens-port PORT        TCP port of the ENS server (default 4000; 0: any free\n"
         "                         port, which the directory then names)\n"
         "  --no-ens               do not serve ENS; the directory still names\n"
         "                         --ens-port on the advertised address\n"
         "  --bind ADDR            IPv4 address the ENS server listens on (default\n"
         "                         0.0.0.0); the directory always listens on 0.0.0.0\n"
         "                         so that it hears broadcasts\n"
         "  --advertise ADDR       address the directory names (default: --bind when\n"
         "                         given, else the local address each request arrived\n"
         "                         on; 127.0.0.1 for a broadcast on loopback)\n"
         "  --queue-limit N        records waiting for one subscriber before its queue\n"
         "                         keeps only the newest update of each event (default\n"
         "                         65536); a slow subscriber is never disconnected\n"
         "  --queue-budget MIB     memory for all subscribers' queues together (default\n"
         "                         32); past it the longest queues keep only the\n"
         "                         newest update of each event. A subscriber that keeps\n"
         "                         reading gets every update in order; one that leaves\n"
         "                         updates waiting for over a second is conflated so\n"
         "                         until it drains again\n"
         "  --max-names N          event names one connection may subscribe to; one\n"
         "                         more closes it (default 1024)\n"
         "  --max-connections-per-address N\n"
         "                         open connections from one peer address; more are\n"
         "                         refused (default 64)\n"
         "  --max-connections N    connections in all (default and most: the open-file\n"
         "                         limit less 16)\n"
         "  --partial-record-timeout SECONDS\n"
         "                         a connection that sends part of a record and not\n"
         "                         the rest within this time is closed (default 10;\n"
         "                         bytes the server has not read yet do not count);\n"
         "                         idle connections are never closed\n"
         "  --threads N            event-loop threads that share the ENS connections\n"
         "                         (default: one per core the server may run on, at\n"
         "                         most 64); each connection stays on one thread;\n"
         "                         1 is the single-threaded server\n"
         "  --metrics ADDR:PORT    serve counters and gauges in the Prometheus text\n"
         "                         format at http://ADDR:PORT/metrics (off by default;\n"
         "                         bind it to 127.0.0.1 unless others should see them)\n"
         "  --acl FILE             only the publishes and subscribes the rules in FILE\n"
         "                         allow, by peer address and event name; one rule a\n"
         "                         line: publish|subscribe NETWORK/BITS NAME, a NAME\n"
         "                         ending in * matches any rest (default: all allowed;\n"
         "                         SIGHUP reads FILE again)\n"
         "  --retain               keep the newest update of each event name and send\n"
         "                         it to each new subscription at once, before any\n"
         "                         later one; with --federation, ask the other\n"
         "                         servers for a name this one has none of (off by\n"
         "                         default)\n"
         "  --max-retained N       event names --retain keeps at most; updates of\n"
         "                         further names are not kept (default 65536)\n"
         "  --http ADDR:PORT       serve the live view at http://ADDR:PORT/ (every event\n"
         "                         name with its last value, sender, time, rate and a\n"
         "                         chart of recent numbers, and the server's state),\n"
         "                         its Server-Sent Events stream at /events and the\n"
         "                         metrics at /metrics (off by default; bind it to\n"
         "                         127.0.0.1 unless others should see them)\n"
         "  --max-watchers N       live view streams at once; more are answered 503\n"
         "                         (default 64)\n"
         "  --verbose              also log each subscribe and unsubscribe\n"
         "  --federation URL[,URL...]\n"
         "                         join the servers of other segments through the NATS\n"
         "                         cluster at these URLs (nats://host:4222 or\n"
         "                         tls://host:4222); one node is enough, the cluster\n"
         "                         names the others\n"
         "  --federation-prefix P  subject prefix, so several federations can share a\n"
         "                         cluster (default ens)\n"
         "  --federation-creds FILE\n"
         "                         NATS credentials file (user JWT and seed)\n"
         "  --federation-tls-ca FILE\n"
         "                         CA certificates the cluster's TLS certificate is\n"
         "                         checked against; turns TLS on\n"
         "  --federation-key FILE  seal every message on the cluster with this shared\n"
         "                         key (64 hex digits, 'openssl rand -hex 32', mode\n"
         "                         600); every server of the federation needs it.\n"
         "                         Without it anyone on the cluster reads the updates\n"
         "                         and the names in the subjects, and can forge them\n"
         "  -h, --help             show this help and exit\n"
         "  -V, --version          show the version and exit\n"
         "\n"
         "A malformed record (unknown type, an Update from a client, a name or value\n"
         "without its NUL, an empty name) is logged and its connection closed.\n"
         "SIGINT or SIGTERM stops the server cleanly; SIGHUP reloads the --acl file\n"
         "(a bad one keeps the rules in force), without --acl it is logged and\n"
         "ignored (a closed terminal does not stop it). Logs go to standard error, in the\n"
         "journal's form with priorities when it is the journal; lines it cannot\n"
         "take are dropped and counted. Under systemd (Type=notify) it reports\n"
         "READY=1 once it serves.\n"
         "\n"
         "Exit status: 0 ok, 64 bad argument or --acl file, 69 port in use or\n"
         "address not available, 71 other system failure.\n";
}

std::string VersionText() { return std::string("ens-server ") + ENS_SERVER_VERSION + "\n"; }

}  // namespace ens_server
