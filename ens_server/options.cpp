#include "ens_server/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "ens_server/thread_mesh.h"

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

// URL[,URL...], none of them empty.
bool SplitUrls(const std::string& text, std::vector<std::string>& urls) {
  urls.clear();
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    urls.push_back(text.substr(at, comma - at));
    if (urls.back().empty()) return false;
    at = comma + 1;
  }
  return true;
}

// An option whose value is a whole number in a range: where it goes, and
// the words of its complaints ("option '--NAME' needs KIND", "bad NOUN
// 'VALUE' (LEAST to MOST UNIT)").
struct NumericOption {
  const char* name;
  unsigned long long least;
  unsigned long long most;
  void (*store)(Options& options, unsigned long long value);
  const char* kind;
  const char* noun;
  const char* unit;  // "": none
};

constexpr unsigned long long kMaxLimit = 1u << 24;

const NumericOption kNumericOptions[] = {
    {"directory-port", 1, 65535,
     [](Options& o, unsigned long long n) { o.directory.port = static_cast<std::uint16_t>(n); }, "a port",
     "directory port", ""},
    {"ens-port", 0, 65535, [](Options& o, unsigned long long n) { o.ens.port = static_cast<std::uint16_t>(n); },
     "a port", "ENS port", ""},
    {"queue-limit", 1, kMaxLimit, [](Options& o, unsigned long long n) { o.ens.queueLimit = n; },
     "a number of records", "queue limit", "records"},
    {"queue-budget", 1, 1u << 20, [](Options& o, unsigned long long n) { o.ens.queueBudget = n << 20; },
     "a number of MiB", "queue budget", "MiB"},
    {"max-names", 1, kMaxLimit, [](Options& o, unsigned long long n) { o.ens.nameLimit = n; },
     "a number", "name limit", "names"},
    {"max-connections-per-address", 1, kMaxLimit, [](Options& o, unsigned long long n) { o.ens.perAddressLimit = n; },
     "a number", "per-address limit", "connections"},
    {"max-connections", 1, kMaxLimit, [](Options& o, unsigned long long n) { o.ens.connectionLimit = n; },
     "a number", "connection limit", "connections"},
    {"partial-record-timeout", 1, 86400,
     [](Options& o, unsigned long long n) { o.ens.partialRecordTimeout = std::chrono::seconds(n); },
     "a number of seconds", "partial-record timeout", "seconds"},
    {"threads", 1, ThreadMesh::kMaxThreads, [](Options& o, unsigned long long n) { o.threads = n; },
     "a number of threads", "thread count", ""},
    {"max-watchers", 1, 4096, [](Options& o, unsigned long long n) { o.watcherLimit = n; },
     "a number", "watcher limit", "streams"},
    {"max-retained", 1, kMaxLimit, [](Options& o, unsigned long long n) { o.maxRetained = n; },
     "a number", "retained-name limit", "names"},
};

std::string Complaint(const NumericOption& option, const std::string& value) {
  return std::string("bad ") + option.noun + " '" + value + "' (" + std::to_string(option.least) + " to " +
         std::to_string(option.most) + (*option.unit != '\0' ? " " : "") + option.unit + ")";
}

// The numeric options' keys follow the others'.
enum Key : int {
  kHelp = 'h',
  kVersion = 'V',
  kNoDirectory = 256,
  kNoEns,
  kVerbose,
  kBind,
  kAdvertise,
  kMetrics,
  kHttp,
  kFederation,
  kFederationPrefix,
  kFederationCreds,
  kFederationTlsCa,
  kFederationKey,
  kRetain,
  kAcl,
  kFirstNumeric,
};

const option kOtherOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"no-directory", no_argument, nullptr, kNoDirectory},
    {"no-ens", no_argument, nullptr, kNoEns},
    {"verbose", no_argument, nullptr, kVerbose},
    {"bind", required_argument, nullptr, kBind},
    {"advertise", required_argument, nullptr, kAdvertise},
    {"metrics", required_argument, nullptr, kMetrics},
    {"http", required_argument, nullptr, kHttp},
    {"federation", required_argument, nullptr, kFederation},
    {"federation-prefix", required_argument, nullptr, kFederationPrefix},
    {"federation-creds", required_argument, nullptr, kFederationCreds},
    {"federation-tls-ca", required_argument, nullptr, kFederationTlsCa},
    {"federation-key", required_argument, nullptr, kFederationKey},
    {"retain", no_argument, nullptr, kRetain},
    {"acl", required_argument, nullptr, kAcl},
};

// getopt_long's table: the options above, then the numeric ones.
const std::vector<option>& AllOptions() {
  static const std::vector<option> all = [] {
    std::vector<option> table(std::begin(kOtherOptions), std::end(kOtherOptions));
    for (std::size_t i = 0; i < std::size(kNumericOptions); ++i) {
      table.push_back({kNumericOptions[i].name, required_argument, nullptr, kFirstNumeric + static_cast<int>(i)});
    }
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
  }();
  return all;
}

const NumericOption* NumericOptionOf(int key) {
  const int index = key - kFirstNumeric;
  return index >= 0 && index < static_cast<int>(std::size(kNumericOptions)) ? &kNumericOptions[index] : nullptr;
}

// What a missing value would have been, for the complaint.
const char* ValueKind(int key) {
  if (const NumericOption* numeric = NumericOptionOf(key)) return numeric->kind;
  switch (key) {
    case kBind:
    case kAdvertise:
      return "an IPv4 address";
    case kMetrics:
    case kHttp:
      return "an IPv4 address and a port";
    case kFederation:
      return "NATS URLs";
    case kFederationPrefix:
      return "a subject prefix";
    default:
      return "a file";
  }
}

const char* NameOf(int key) {
  for (const option& o : AllOptions()) {
    if (o.name != nullptr && o.val == key) return o.name;
  }
  return "?";
}

}  // namespace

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
    const int key = ::getopt_long(argc, args.data(), "-:hV", AllOptions().data(), nullptr);
    if (key == -1) break;
    const std::string value = ::optarg != nullptr ? ::optarg : "";
    if (const NumericOption* numeric = NumericOptionOf(key)) {
      unsigned long long number = 0;
      if (!ParseNumber(value, numeric->most, number) || number < numeric->least)
        return fail(Complaint(*numeric, value));
      numeric->store(options, number);
      continue;
    }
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
        options.serveDirectory = false;
        break;
      case kNoEns:
        options.serveEns = false;
        break;
      case kVerbose:
        options.ens.verbose = true;
        break;
      case kBind:
        if (!ParseAddress(value.c_str(), options.ens.bindAddress)) return fail("bad bind address '" + value + "'");
        break;
      case kAdvertise: {
        in_addr address{};
        if (!ParseAddress(value.c_str(), address) || address.s_addr == htonl(INADDR_ANY))
          return fail("bad advertised address '" + value + "'");
        options.directory.advertiseAddress = address;
        break;
      }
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
      case kHttp: {
        sockaddr_in address{};
        if (!ParseEndpoint(value, address))
          return fail("bad HTTP address '" + value + "' (ADDR:PORT, such as 127.0.0.1:8080)");
        options.httpAddress = address;
        break;
      }
      case kFederation:
        if (!SplitUrls(value, options.federation.urls))
          return fail("bad federation URL list '" + RedactUrl(value) + "'");
        break;
      case kFederationPrefix:
        if (!IsValidPrefix(value))
          return fail("bad federation prefix '" + value + "' (dot-separated letters, digits, '-' and '_')");
        options.federation.prefix = value;
        break;
      case kFederationCreds:
      case kFederationTlsCa:
      case kFederationKey:
        if (value.empty()) return fail("option '--" + std::string(NameOf(key)) + "' needs a file");
        (key == kFederationCreds ? options.federation.credentialsFile
         : key == kFederationTlsCa ? options.federation.tlsCaFile
                                   : options.federation.keyFile) = value;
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
  if (!options.serveDirectory && !options.serveEns) return fail("--no-directory and --no-ens leave nothing to serve");
  if (!options.serveEns && options.ens.port == 0)
    return fail("with --no-ens the directory needs the ENS server's port (--ens-port)");
  if (!options.serveEns && !options.federation.urls.empty())
    return fail("--federation needs the ENS server (no --no-ens)");
  if (!options.serveEns && options.retain) return fail("--retain needs the ENS server (no --no-ens)");
  if (!options.serveEns && !options.accessRulesFile.empty()) return fail("--acl needs the ENS server (no --no-ens)");
  if (options.metricsAddress && options.httpAddress &&
      options.metricsAddress->sin_addr.s_addr == options.httpAddress->sin_addr.s_addr &&
      options.metricsAddress->sin_port == options.httpAddress->sin_port)
    return fail("--metrics and --http name the same address; --http serves /metrics too");
  const FederationConfig& federation = options.federation;
  if (federation.urls.empty() && (!federation.credentialsFile.empty() || !federation.tlsCaFile.empty()))
    return fail("--federation-creds and --federation-tls-ca need --federation");
  if (federation.urls.empty() && !federation.keyFile.empty()) return fail("--federation-key needs --federation");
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
         "                         65536); a slow subscriber is never disconnected,\n"
         "                         and publishers wait for a reader at half of it\n"
         "  --queue-budget MIB     memory for the queues of subscribers that read, all\n"
         "                         together (default 32); once they fill it, publishers\n"
         "                         whose updates would go to the longest of them are\n"
         "                         read no further until there is room. A subscriber\n"
         "                         that keeps reading gets every update in order; one\n"
         "                         that leaves updates waiting for over a second is\n"
         "                         conflated (the newest update of each event) until\n"
         "                         it drains again, and holds no publisher back\n"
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
