/*
 * Turns a command line into Options, or into one error text, and writes the help from the same
 * table. Each row of that table holds an option's spelling, its checks, its way into Options and
 * its help, so a new option is one more row. ParseCommandLine asks getopt_long for a key, RowOf
 * finds the key's row and Take applies it; what has no row goes to Stray, and CheckTogether looks
 * at the whole once every option is in. Functions that return a string report success with an
 * empty one, and the first non-empty one ends the parse. getopt_long works through process-wide
 * variables (::optind, ::optarg, ::optopt), so two parses must not run at the same time.
 */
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

#include "ens_server/federation_wire.h"
#include "ens_server/thread_mesh.h"

namespace ens_server {
namespace {

using Number = unsigned long long;

// Digits only: for an unsigned type from_chars takes no sign, blank or 0x prefix, so "+5", " 5"
// and "-1" are refused. A number too large for the type comes back as an error instead of wrapping
// round. `value` may have been written even when the result is false: "70000" against a most of
// 65535 leaves 70000 in it, so callers must go by the result.
bool ParseNumber(std::string_view text, Number max, Number& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character that is no digit: for "12x" it yields
  // 12 with `end` on the x. Comparing `end` with the end of the text is what refuses such a tail.
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// inet_pton takes four decimal parts and nothing else, so a host name or a short form such as
// "127.1" is refused and no lookup is ever made. It returns 0 for text that is no address, hence
// the comparison with 1.
bool ParseAddress(const std::string& text, in_addr& address) {
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, text, sizeof text);
}

// ADDR:PORT, the port not 0.
bool ParseEndpoint(const std::string& text, sockaddr_in& address) {
  const std::size_t colon = text.rfind(':');
  Number port = 0;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  // The test for npos has to come first: npos + 1 wraps to 0, and the whole text would then be
  // read as the port. A text that ends in the colon leaves an empty port, which ParseNumber
  // refuses.
  if (colon == std::string::npos || !ParseAddress(text.substr(0, colon), address.sin_addr) ||
      !ParseNumber(std::string_view(text).substr(colon + 1), 65535, port) || port == 0)
    return false;
  // The limit of 65535 above makes the narrowing lossless. The port is kept in network byte order,
  // as sockaddr_in wants it, so whoever prints it has to turn it back.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return true;
}

// ADDR:PORT into `address`: "" when it is one, else what is wrong, with
// an example on `examplePort`.
std::string ReadEndpoint(const std::string& text, std::optional<sockaddr_in>& address, const char* what,
                         int examplePort) {
  // emplace() gives the optional a value before the text is checked, so `address` is set even when
  // the text is refused. The returned string, not has_value(), tells whether it is an endpoint.
  if (ParseEndpoint(text, address.emplace())) return "";
  return std::string("bad ") + what + " address '" + text + "' (ADDR:PORT, such as 127.0.0.1:" +
         std::to_string(examplePort) + ")";
}

// URL[,URL...]: "" when each is one, else what is wrong.
std::string ReadUrls(const std::string& text, std::vector<std::string>& urls) {
  // An option given twice replaces its first list instead of adding to it, as with the options
  // that hold one value.
  urls.clear();
  // The bound is <= and not <, so that an empty text and a trailing comma still give one last,
  // empty piece, which is refused. For "a," the comma is at 1, `at` becomes 2, which is the size,
  // and substr(2, 0) is the empty piece. After a last piece without a comma `at` is size + 1, and
  // the loop ends.
  for (std::size_t at = 0; at <= text.size();) {
    // find() gives npos when no comma is left; min turns that into the end of the text, which also
    // keeps comma + 1 below from wrapping to 0 and starting over.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    urls.push_back(text.substr(at, comma - at));
    if (urls.back().empty()) return "bad federation URL list '" + RedactUrl(text) + "'";
    if (!IsClusterUrl(urls.back()))
      return "bad federation URL '" + RedactUrl(urls.back()) + "' (nats://HOST[:PORT] or tls://HOST[:PORT])";
    at = comma + 1;
  }
  return "";
}

// One option, as the parser reads it and the help shows it. Besides --help
// and --version, exactly one of set (no argument), number and read says
// what it does.
struct Row {
  // Without its dashes: getopt_long matches it in this form, and the messages and the help put
  // "--" in front.
  const char* name;
  char letter = 0;                 // its one-letter spelling; 0: none
  const char* argument = nullptr;  // as the help names it; nullptr: takes none
  const char* kind = "";           // what a missing value would be: "option '--NAME' needs KIND"
  const char* noun = "";           // what a bad value is: "bad NOUN 'VALUE' ..."
  // A file name: an empty one is a missing one, and one that begins with
  // '-' most likely an option where the file was forgotten.
  bool file = false;
  Command command = Command::Run;  // --help and --version: what they ask for instead
  // A plain function pointer, as are the others here, so the lambdas in the table cannot capture
  // anything; all they can change of a parse is the Options handed to them.
  void (*set)(Options&) = nullptr;
  // A whole number in a range; refused as "bad NOUN 'VALUE' (LEAST to MOST UNIT)".
  struct {
    // Both ends belong to the range. ParseNumber holds the value to `most`, Take then to `least`.
    Number least = 0;
    Number most = 0;
    const char* unit = "";  // "": none
    // Being set is what marks a row as a number: Take goes to `read` when this is null. It is
    // called only with a value inside the range, which is what lets a row cast to a narrower type
    // or shift without a check of its own.
    void (*store)(Options&, Number) = nullptr;
  } number{};
  std::string (*read)(Options&, const std::string& value) = nullptr;  // "": taken, else why not
  // The default as the help's {default} shows it; {most} is the number's most.
  std::string (*shown)(const Options& defaults) = nullptr;
  const char* help = "";  // its lines, "\n" between them
};

// 16,777,216: the common upper end for the options that count records, names or connections.
constexpr Number kMaxLimit = 1u << 24;

// The help lists the options in this order. A row's lines are broken by
// hand, as they read best; the help indents them.
const Row kRows[] = {
    {.name = "directory-port", .argument = "PORT", .kind = "a port", .noun = "directory port",
     .number = {1, 65535, "", [](Options& o, Number n) { o.directory.port = static_cast<std::uint16_t>(n); }},
     .shown = [](const Options& o) { return std::to_string(o.directory.port); },
     .help = "UDP port of the Directory Service (default {default})"},
    {.name = "no-directory", .set = [](Options& o) { o.serveDirectory = false; },
     .help = "do not serve the Directory Service"},
    {.name = "ens-port", .argument = "PORT", .kind = "a port", .noun = "ENS port",
     .number = {0, 65535, "", [](Options& o, Number n) { o.ens.port = static_cast<std::uint16_t>(n); }},
     .shown = [](const Options& o) { return std::to_string(o.ens.port); },
     .help = "TCP port of the ENS server (default {default}; 0: any free\n"
             "port, which the directory then names)"},
    {.name = "no-ens", .set = [](Options& o) { o.serveEns = false; },
     .help = "do not serve ENS; the directory still names\n"
             "--ens-port on the advertised address"},
    {.name = "bind", .argument = "ADDR", .kind = "an IPv4 address",
     .read = [](Options& o, const std::string& v) {
       return ParseAddress(v, o.ens.bindAddress) ? "" : "bad bind address '" + v + "'";
     },
     .shown = [](const Options& o) { return Dotted(o.ens.bindAddress); },
     .help = "IPv4 address the ENS server listens on (default\n"
             "{default}); the directory always listens on 0.0.0.0\n"
             "so that it hears broadcasts"},
    {.name = "advertise", .argument = "ADDR", .kind = "an IPv4 address",
     .read = [](Options& o, const std::string& v) {
       in_addr address{};
       if (!ParseAddress(v, address) || address.s_addr == htonl(INADDR_ANY))
         return "bad advertised address '" + v + "'";
       o.directory.advertiseAddress = address;
       // Spelled out as a std::string because a lambda without a declared return type needs the
       // same type from each return; a plain "" would not compile beside the message above.
       return std::string();
     },
     .help = "address the directory names (default: --bind when\n"
             "given, else the local address each request arrived\n"
             "on; 127.0.0.1 for a broadcast on loopback)"},
    {.name = "queue-limit", .argument = "N", .kind = "a number of records", .noun = "queue limit",
     .number = {1, kMaxLimit, "records", [](Options& o, Number n) { o.ens.queueLimit = n; }},
     .shown = [](const Options& o) { return std::to_string(o.ens.queueLimit); },
     .help = "records waiting for one subscriber before its queue\n"
             "keeps only the newest update of each event (default\n"
             "{default}); a slow subscriber is never disconnected,\n"
             "and publishers wait for a reader at half of it"},
    {.name = "queue-budget", .argument = "MIB", .kind = "a number of MiB", .noun = "queue budget",
     .number = {1, 1u << 20, "MiB", [](Options& o, Number n) { o.ens.queueBudget = n << 20; }},
     .shown = [](const Options& o) { return std::to_string(o.ens.queueBudget >> 20); },
     .help = "memory for the queues of subscribers that read, all\n"
             "together (default {default}); once they fill it, publishers\n"
             "whose updates would go to the longest of them are\n"
             "read no further until there is room. A subscriber\n"
             "that keeps reading gets every update in order; one\n"
             "that leaves updates waiting for over a second is\n"
             "conflated (the newest update of each event) until\n"
             "it drains again, and holds no publisher back"},
    {.name = "max-names", .argument = "N", .kind = "a number", .noun = "name limit",
     .number = {1, kMaxLimit, "names", [](Options& o, Number n) { o.ens.nameLimit = n; }},
     .shown = [](const Options& o) { return std::to_string(o.ens.nameLimit); },
     .help = "event names one connection may subscribe to; one\n"
             "more closes it (default {default})"},
    {.name = "max-connections-per-address", .argument = "N", .kind = "a number", .noun = "per-address limit",
     .number = {1, kMaxLimit, "connections", [](Options& o, Number n) { o.ens.perAddressLimit = n; }},
     .shown = [](const Options& o) { return std::to_string(o.ens.perAddressLimit); },
     .help = "open connections from one peer address; more are\n"
             "refused (default {default})"},
    // The reserve is Admission::ReservedDescriptors(); the connection-limit
    // test holds these words to it.
    {.name = "max-connections", .argument = "N", .kind = "a number", .noun = "connection limit",
     .number = {1, kMaxLimit, "connections", [](Options& o, Number n) { o.ens.connectionLimit = n; }},
     .help = "connections in all (default and most: the open-file\n"
             "limit less 16, and 3 more for each thread past the\n"
             "first)"},
    {.name = "partial-record-timeout", .argument = "SECONDS", .kind = "a number of seconds",
     .noun = "partial-record timeout",
     .number = {1, 86400, "seconds",
                [](Options& o, Number n) { o.ens.partialRecordTimeout = std::chrono::seconds(n); }},
     .shown = [](const Options& o) {
       // Shown in whole seconds, the unit the option takes, whatever finer unit the field may
       // keep.
       return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.ens.partialRecordTimeout).count());
     },
     .help = "a connection that sends part of a record and not\n"
             "the rest within this time is closed (default {default};\n"
             "bytes the server has not read yet do not count);\n"
             "idle connections are never closed"},
    {.name = "threads", .argument = "N", .kind = "a number of threads", .noun = "thread count",
     .number = {1, ThreadMesh::kMaxThreads, "", [](Options& o, Number n) { o.threads = n; }},
     .help = "event-loop threads that share the ENS connections\n"
             "(default: one per core the server may run on, at\n"
             "most {most}); each connection stays on one thread;\n"
             "1 is the single-threaded server"},
    {.name = "metrics", .argument = "ADDR:PORT", .kind = "an IPv4 address and a port",
     .read = [](Options& o, const std::string& v) { return ReadEndpoint(v, o.metricsAddress, "metrics", 9100); },
     .help = "serve counters and gauges in the Prometheus text\n"
             "format at http://ADDR:PORT/metrics (off by default;\n"
             "bind it to 127.0.0.1 unless others should see them)"},
    {.name = "acl", .argument = "FILE", .kind = "a file", .noun = "rules file", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.accessRulesFile = v, std::string()); },
     .help = "only the publishes and subscribes the rules in FILE\n"
             "allow, by peer address and event name; one rule a\n"
             "line: publish|subscribe NETWORK/BITS NAME, a NAME\n"
             "ending in * matches any rest (default: all allowed;\n"
             "SIGHUP reads FILE again)"},
    {.name = "retain", .set = [](Options& o) { o.retain = true; },
     .help = "keep the newest update of each event name and send\n"
             "it to each new subscription at once, before any\n"
             "later one; with --federation, ask the other\n"
             "servers for a name this one has none of (off by\n"
             "default)"},
    {.name = "max-retained", .argument = "N", .kind = "a number", .noun = "retained-name limit",
     .number = {1, kMaxLimit, "names", [](Options& o, Number n) { o.maxRetained = n; }},
     .shown = [](const Options& o) { return std::to_string(o.maxRetained); },
     .help = "event names --retain keeps at most; updates of\n"
             "further names are not kept (default {default})"},
    {.name = "state-dir", .argument = "DIR", .kind = "a directory", .noun = "state directory", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.stateDir = v, std::string()); },
     .help = "keep the server's state in DIR/state.sqlite, so a\n"
             "restart loses none of it: what --retain keeps, and\n"
             "the numbers that refuse a replayed federation\n"
             "message; written at least every 250 ms (a crash\n"
             "loses at most about the last second), made if\n"
             "missing (default: in memory only)"},
    {.name = "http", .argument = "ADDR:PORT", .kind = "an IPv4 address and a port",
     .read = [](Options& o, const std::string& v) { return ReadEndpoint(v, o.httpAddress, "HTTP", 8080); },
     .help = "serve the live view at http://ADDR:PORT/ (every event\n"
             "name with its last value, sender, time, rate and a\n"
             "chart of recent numbers, and the server's state),\n"
             "its Server-Sent Events stream at /events and the\n"
             "metrics at /metrics (off by default; bind it to\n"
             "127.0.0.1 unless others should see them)"},
    {.name = "max-watchers", .argument = "N", .kind = "a number", .noun = "watcher limit",
     .number = {1, 4096, "streams", [](Options& o, Number n) { o.watcherLimit = n; }},
     .shown = [](const Options& o) { return std::to_string(o.watcherLimit); },
     .help = "live view streams at once; more are answered 503\n"
             "(default {default})"},
    {.name = "verbose", .set = [](Options& o) { o.ens.verbose = true; },
     .help = "also log each subscribe and unsubscribe"},
    {.name = "federation", .argument = "URL[,URL...]", .kind = "NATS URLs",
     .read = [](Options& o, const std::string& v) { return ReadUrls(v, o.federation.urls); },
     .help = "join the servers of other segments through the NATS\n"
             "cluster at these URLs (nats://host:4222 or\n"
             "tls://host:4222); one node is enough, the cluster\n"
             "names the others"},
    {.name = "federation-prefix", .argument = "P", .kind = "a subject prefix",
     .read = [](Options& o, const std::string& v) {
       // One that begins with '-' is most likely an option where the prefix was forgotten.
       if (!IsValidPrefix(v) || v[0] == '-')
         return "bad federation prefix '" + v + "' (dot-separated letters, digits, '-' and '_')";
       o.federation.prefix = v;
       return std::string();
     },
     .shown = [](const Options& o) { return o.federation.prefix; },
     .help = "subject prefix, so several federations can share a\n"
             "cluster (default {default})"},
    {.name = "federation-creds", .argument = "FILE", .kind = "a file", .noun = "credentials file", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.federation.credentialsFile = v, std::string()); },
     .help = "NATS credentials file (user JWT and seed)"},
    {.name = "federation-tls-ca", .argument = "FILE", .kind = "a file", .noun = "CA file", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.federation.tlsCaFile = v, std::string()); },
     .help = "CA certificates the cluster's TLS certificate is\n"
             "checked against; turns TLS on"},
    {.name = "federation-key", .argument = "FILE", .kind = "a file", .noun = "key file", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.federation.keyFile = v, std::string()); },
     .help = "seal every message on the cluster with this shared\n"
             "key (64 hex digits, 'openssl rand -hex 32', mode\n"
             "600); every server of the federation needs it.\n"
             "Without it anyone on the cluster reads the updates\n"
             "and the names in the subjects, and can forge them"},
    {.name = "mqtt", .argument = "URL", .kind = "a broker URL",
     .read = [](Options& o, const std::string& v) {
       if (!ParseMqttUrl(v)) return "bad broker URL '" + v + "' (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
       o.mqtt.url = v;
       return std::string();
     },
     .help = "bridge to the MQTT broker at URL, as its client:\n"
             "this segment's publishes go to PREFIX/NAME, and\n"
             "messages there come to this server's subscribers\n"
             "(with --federation, to every segment's, through\n"
             "one shared subscription for the federation)\n"
             "(mqtt://HOST, port 1883, or mqtts://HOST, port\n"
             "8883; off by default)"},
    {.name = "mqtt-prefix", .argument = "P", .kind = "a topic prefix",
     .read = [](Options& o, const std::string& v) {
       if (!IsMqttPrefix(v)) return "bad MQTT prefix '" + v + "' (topic levels without '+', '#' or a leading '$')";
       o.mqtt.prefix = v;
       return std::string();
     },
     .shown = [](const Options& o) { return o.mqtt.prefix; },
     .help = "the bridge's topics are P/NAME (default {default})"},
    {.name = "mqtt-creds", .argument = "FILE", .kind = "a file", .noun = "credentials file", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.mqtt.credentialsFile = v, std::string()); },
     .help = "the broker's user name (first line) and password\n"
             "(second line), in a file of mode 600"},
    {.name = "mqtt-tls-ca", .argument = "FILE", .kind = "a file", .noun = "CA file", .file = true,
     .read = [](Options& o, const std::string& v) { return (o.mqtt.tlsCaFile = v, std::string()); },
     .help = "CA certificates an mqtts:// broker's certificate is\n"
             "checked against (default: the system's)"},
    {.name = "mqtt-discovery", .set = [](Options& o) { o.mqtt.discovery = true; },
     .help = "announce each bridged name to Home Assistant as a\n"
             "sensor, retained at homeassistant/sensor/ID/config\n"
             "(off by default)"},
    {.name = "help", .letter = 'h', .command = Command::Help, .help = "show this help and exit"},
    {.name = "version", .letter = 'V', .command = Command::Version, .help = "show the version and exit"},
};

// getopt_long's key of a row: its letter, else past every letter.
int KeyOf(const Row& row) { return row.letter != 0 ? row.letter : 256 + static_cast<int>(&row - kRows); }

// Gives null for getopt_long's own answers: 1 for an operand, ':' (58) for a missing value and '?'
// (63) for anything else it refuses. Rows without a letter count from 256, so the first of the
// table has 256 and the second 257, and neither can be taken for a character. A row's letter must
// be unique, since the first match wins.
const Row* RowOf(int key) {
  for (const Row& row : kRows) {
    if (KeyOf(row) == key) return &row;
  }
  return nullptr;
}

// Built on the first call and kept, as getopt_long reads it again on each step. It also takes an
// unambiguous beginning of a name, so --verb means --verbose, and a new row can make a short form
// that used to work ambiguous. A full name always wins: --mqtt is itself although --mqtt-prefix
// begins the same way.
const std::vector<option>& LongOptions() {
  static const std::vector<option> all = [] {
    std::vector<option> table;
    for (const Row& row : kRows) {
      // The null pointer makes getopt_long return the row's key instead of storing it somewhere.
      // With required_argument it takes both --bind=ADDR and --bind ADDR, and in the second form
      // the next word is the value even when it looks like an option; Take catches that for file
      // names.
      table.push_back({row.name, row.argument != nullptr ? required_argument : no_argument, nullptr, KeyOf(row)});
    }
    // getopt_long is given no length; it finds the end of the table by this entry of zeros.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
  }();
  return all;
}

// "-" first: getopt_long never permutes, and reports operands as key 1;
// ":" next: a missing value is ':', not '?'.
const std::string& ShortOptions() {
  static const std::string letters = [] {
    // With the rows as they are the result is "-:hV". A letter whose row takes an argument would
    // be followed by a colon, which is how getopt_long knows to read a value after it.
    std::string text = "-:";
    for (const Row& row : kRows) {
      if (row.letter != 0) text += std::string(1, row.letter) + (row.argument != nullptr ? ":" : "");
    }
    return text;
  }();
  return letters;
}

// For messages only. A key that belongs to no row gives "--?" instead of following a null pointer.
std::string NameOf(int key) {
  const Row* row = RowOf(key);
  return std::string("--") + (row != nullptr ? row->name : "?");
}

// "" when the row took the value, else why not.
std::string Take(const Row& row, const std::string& value, Options& options) {
  // Rows that take no argument end here, before the value, which is empty for them, is looked at.
  // The --help and --version rows never come this far: ParseCommandLine returns on them first.
  if (row.set != nullptr) {
    row.set(options);
    return "";
  }
  // Of use only to rows with a noun, the file and number ones; the other rows leave it empty and
  // word their refusals in `read`.
  const std::string bad = "bad " + std::string(row.noun) + " '" + value + "'";
  // getopt_long reports a missing value only when the line ends after the option. For "--acl=" it
  // hands over an empty value, which is refused here in the same words Stray uses.
  if (row.file && value.empty()) return "option '--" + std::string(row.name) + "' needs " + row.kind;
  // In "--acl --retain" the second word arrives as the file name. Refusing it shows the mistake at
  // once instead of leaving --retain silently off; a file really named that way can still be given
  // as ./--retain.
  if (row.file && value[0] == '-') return bad + " (one whose name begins with '-': ./" + value + ")";
  // No number and no setter leaves `read`, which is called without a test for null: a row must
  // have exactly one of the three.
  if (row.number.store == nullptr) return row.read(options, value);
  Number number = 0;
  // The lower end is tested only after ParseNumber has succeeded, when `number` holds the whole
  // value. --queue-limit 0 passes ParseNumber, then fails here with "bad queue limit '0' (1 to
  // 16777216 records)". A row without a unit leaves out the blank before it as well.
  if (!ParseNumber(value, row.number.most, number) || number < row.number.least) {
    return bad + " (" + std::to_string(row.number.least) + " to " + std::to_string(row.number.most) +
           (*row.number.unit != '\0' ? " " : "") + row.number.unit + ")";
  }
  row.number.store(options, number);
  return "";
}

// What getopt_long found that is no row's: why the line is refused.
std::string Stray(int key, const std::string& value, char* const* args) {
  // For a long option getopt_long has already moved ::optind past the word it complains of, so
  // that word is the one before.
  const char* given = args[::optind - 1];
  // An operand, such as a bare word on the line; the "-" that begins the short options has it
  // reported with its text as the value. The server takes none.
  if (key == 1) return "unknown argument '" + value + "'";
  // ::optopt holds the key of the option that lacks its value, and that key comes from the table,
  // so RowOf finds its row. A line that ends in --bind gives "option '--bind' needs an IPv4
  // address".
  if (key == ':') return "option '" + NameOf(::optopt) + "' needs " + RowOf(::optopt)->kind;
  // getopt_long sets ::optopt to the key for "--verbose=1", where the option exists but takes no
  // value, and to 0 for a long name it does not know. An unknown letter sets it too, so the '=' is
  // needed to tell the two apart; the rest is reported as unknown.
  if (key == '?' && ::optopt != 0 && std::strchr(given, '=') != nullptr)
    return "option '" + NameOf(::optopt) + "' takes no value";
  return "unknown argument '" + std::string(given) + "'";
}

// The checks across options, once each has been read.
std::string CheckTogether(const Options& options) {
  // These look at the finished options, so the order on the command line makes no difference, and
  // only the first conflict is reported. An option left at its default looks the same as one given
  // that value, so --max-retained without --retain passes and simply has no effect on these
  // checks.
  const FederationConfig& federation = options.federation;
  if (!options.serveDirectory && !options.serveEns) return "--no-directory and --no-ens leave nothing to serve";
  // Port 0 asks for whatever port is free when the ENS server listens. With --no-ens nothing here
  // listens, so there would be no real port for the directory to name.
  if (!options.serveEns && options.ens.port == 0)
    return "with --no-ens the directory needs the ENS server's port (--ens-port)";
  if (!options.serveEns && !federation.urls.empty()) return "--federation needs the ENS server (no --no-ens)";
  if (!options.serveEns && options.retain) return "--retain needs the ENS server (no --no-ens)";
  if (!options.serveEns && !options.accessRulesFile.empty()) return "--acl needs the ENS server (no --no-ens)";
  // Both optionals must be known to hold a value before they are followed. Address and port are in
  // network byte order on both sides, so they compare without conversion.
  if (options.metricsAddress && options.httpAddress &&
      options.metricsAddress->sin_addr.s_addr == options.httpAddress->sin_addr.s_addr &&
      options.metricsAddress->sin_port == options.httpAddress->sin_port)
    return "--metrics and --http name the same address; --http serves /metrics too";
  if (federation.urls.empty() && (!federation.credentialsFile.empty() || !federation.tlsCaFile.empty()))
    return "--federation-creds and --federation-tls-ca need --federation";
  if (federation.urls.empty() && !federation.keyFile.empty()) return "--federation-key needs --federation";
  const MqttConfig& mqtt = options.mqtt;
  if (!options.serveEns && !mqtt.url.empty()) return "--mqtt needs the ENS server (no --no-ens)";
  if (mqtt.url.empty() && (!mqtt.credentialsFile.empty() || !mqtt.tlsCaFile.empty() || mqtt.discovery))
    return "--mqtt-creds, --mqtt-tls-ca and --mqtt-discovery need --mqtt";
  if (!mqtt.tlsCaFile.empty() && mqtt.url.rfind("mqtts://", 0) != 0) return "--mqtt-tls-ca needs an mqtts:// URL";
  return "";
}

// Replaces the first occurrence only, and does nothing when there is none, so a help text may use
// each placeholder once.
void Replace(std::string& text, std::string_view placeholder, const std::string& by) {
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), by);
}

// A row as the help lists it: its spellings, then its lines from column 25
// (on a line of their own when the spellings leave no room).
std::string HelpEntry(const Row& row, const Options& defaults) {
  constexpr std::size_t kColumn = 25;
  std::string head = row.letter != 0 ? std::string("  -") + row.letter + ", --" + row.name : std::string("  --") + row.name;
  if (row.argument != nullptr) head += std::string(" ") + row.argument;
  std::string words = row.help;
  // A row without `shown` must not use {default} in its help, or the placeholder itself would be
  // printed.
  if (row.shown != nullptr) Replace(words, "{default}", row.shown(defaults));
  // Done for each row, numbered or not; where the help has no {most}, nothing changes.
  Replace(words, "{most}", std::to_string(row.number.most));
  const std::string indent(kColumn, ' ');
  // At least two blanks must separate the spellings from the words. "  --directory-port PORT" has
  // 23 characters and just fits, with two blanks up to column 25; "  --federation-creds FILE" has
  // 25, so its words begin on the next line.
  std::string entry = head + (head.size() + 2 <= kColumn ? std::string(kColumn - head.size(), ' ') : "\n" + indent);
  // Every line break in the help brings its own indent, which is why the rows carry none.
  for (const char c : words) entry += c == '\n' ? "\n" + indent : std::string(1, c);
  return entry + "\n";
}

}  // namespace

// The caller must look at `command` first: on Error the options hold whatever was taken before the
// failure, and on Help or Version they have not been through CheckTogether.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  // getopt_long wants writable pointers; it never permutes them (ShortOptions).
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  // argv ends in a null pointer by convention, and getopt_long may rely on it; the copy needs its
  // own.
  args.push_back(nullptr);
  ::optind = 0;  // a full restart, for parsing more than one command line
  ::opterr = 0;  // the complaints are ours
  std::string error;
  // Stops at the first error, so one message is given however many options are wrong, and it is
  // the leftmost.
  while (error.empty()) {
    const int key = ::getopt_long(argc, args.data(), ShortOptions().c_str(), LongOptions().data(), nullptr);
    if (key == -1) {
      // getopt_long ends the options at "--" and reads nothing after it;
      // refused, so that no argument given goes unread.
      if (::optind > 1 && std::strcmp(args[::optind - 1], "--") == 0) error = "unknown argument '--'";
      break;
    }
    // ::optarg is null for an option without a value, and a std::string must not be built from a
    // null pointer.
    const std::string value = ::optarg != nullptr ? ::optarg : "";
    const Row* row = RowOf(key);
    if (row == nullptr) {
      error = Stray(key, value, args.data());
    } else if (row->command != Command::Run) {
      // Ends the parse on the spot, so whatever follows is never read: "--help --bogus" shows the
      // help, while "--bogus --help" is an error.
      parsed.command = row->command;
      return parsed;
    } else {
      // An option given again overwrites what it stored before: after "--queue-limit 5
      // --queue-limit 9" the limit is 9. The flags have no opposite, so once given they stay.
      error = Take(*row, value, parsed.options);
    }
  }
  // Run only when each option was taken, so a conflict is never reported on top of a bad value.
  if (error.empty()) error = CheckTogether(parsed.options);
  if (!error.empty()) {
    parsed.command = Command::Error;
    parsed.error = std::move(error);
  }
  return parsed;
}

std::string HelpText() {
  // The defaults shown are read from a fresh Options, so changing one there changes the help with
  // it.
  const Options defaults;
  std::string text =
      "Usage: ens-server [OPTION]...\n"
      "Serves the Directory Service (UDP) and the ENS notification server (TCP)\n"
      "for Varnel and Ostrum.\n"
      "\n";
  for (const Row& row : kRows) text += HelpEntry(row, defaults);
  return text +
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
         "A --state-dir store that is not one (garbage, truncated, another format\n"
         "version, not a regular file) is renamed beside it with the time,\n"
         "state.sqlite.bad-YYYYMMDDTHHMMSSZ, and the server starts with an empty one.\n"
         "\n"
         "Exit status: 0 ok, 64 bad argument or --acl file, 69 port in use or\n"
         "address not available, 71 other system failure, 73 --state-dir not\n"
         "writable.\n";
}

std::string VersionText() { return std::string("ens-server ") + ENS_SERVER_VERSION + "\n"; }

}  // namespace ens_server
