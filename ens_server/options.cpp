#include "ens_server/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ens_server/federation.h"

namespace ens_server {
namespace {

bool ParseNumber(std::string_view text, unsigned long long max, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

bool ParseAddress(const std::string& text, in_addr& address) {
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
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

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::string value;
    bool hasInlineValue = false;
    if (const auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
      hasInlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasInlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto noValueAllowed = [&]() { return !hasInlineValue; };

    unsigned long long number = 0;
    if (option == "--help" || option == "-h") {
      if (!noValueAllowed()) return fail("option '" + option + "' takes no value");
      parsed.command = Command::Help;
      return parsed;
    } else if (option == "--version") {
      if (!noValueAllowed()) return fail("option '" + option + "' takes no value");
      parsed.command = Command::Version;
      return parsed;
    } else if (option == "--no-directory" || option == "--no-ens" || option == "--verbose") {
      if (!noValueAllowed()) return fail("option '" + option + "' takes no value");
      if (option == "--no-directory") options.directory = false;
      if (option == "--no-ens") options.ens = false;
      if (option == "--verbose") options.verbose = true;
    } else if (option == "--directory-port") {
      if (!takeValue()) return fail("option '--directory-port' needs a port");
      if (!ParseNumber(value, 65535, number) || number == 0)
        return fail("bad directory port '" + value + "' (1 to 65535)");
      options.directoryPort = static_cast<std::uint16_t>(number);
    } else if (option == "--ens-port") {
      if (!takeValue()) return fail("option '--ens-port' needs a port");
      if (!ParseNumber(value, 65535, number))
        return fail("bad ENS port '" + value + "' (0 to 65535)");
      options.ensPort = static_cast<std::uint16_t>(number);
    } else if (option == "--bind") {
      if (!takeValue()) return fail("option '--bind' needs an IPv4 address");
      if (!ParseAddress(value, options.bindAddress)) return fail("bad bind address '" + value + "'");
    } else if (option == "--advertise") {
      if (!takeValue()) return fail("option '--advertise' needs an IPv4 address");
      in_addr address{};
      if (!ParseAddress(value, address) || address.s_addr == htonl(INADDR_ANY))
        return fail("bad advertised address '" + value + "'");
      options.advertiseAddress = address;
    } else if (option == "--queue-limit") {
      if (!takeValue()) return fail("option '--queue-limit' needs a number of records");
      if (!ParseNumber(value, 1u << 24, number) || number == 0)
        return fail("bad queue limit '" + value + "' (1 to 16777216 records)");
      options.queueLimit = static_cast<std::size_t>(number);
    } else if (option == "--federation") {
      if (!takeValue()) return fail("option '--federation' needs NATS URLs");
      options.federationUrls.clear();
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const std::string url = value.substr(at, comma - at);
        if (url.empty()) return fail("bad federation URL list '" + RedactUrl(value) + "'");
        options.federationUrls.push_back(url);
        at = comma + 1;
      }
    } else if (option == "--federation-prefix") {
      if (!takeValue()) return fail("option '--federation-prefix' needs a subject prefix");
      if (!IsValidPrefix(value))
        return fail("bad federation prefix '" + value + "' (dot-separated letters, digits, '-' and '_')");
      options.federationPrefix = value;
    } else if (option == "--federation-creds") {
      if (!takeValue() || value.empty()) return fail("option '--federation-creds' needs a file");
      options.federationCredentials = value;
    } else if (option == "--federation-tls-ca") {
      if (!takeValue() || value.empty()) return fail("option '--federation-tls-ca' needs a file");
      options.federationTlsCa = value;
    } else {
      return fail("unknown argument '" + std::string(argv[i]) + "'");
    }
  }

  if (!options.directory && !options.ens) return fail("--no-directory and --no-ens leave nothing to serve");
  if (!options.ens && options.ensPort == 0)
    return fail("with --no-ens the directory needs the ENS server's port (--ens-port)");
  if (!options.ens && !options.federationUrls.empty()) return fail("--federation needs the ENS server (no --no-ens)");
  const bool federated = !options.federationUrls.empty();
  if (!federated && (!options.federationCredentials.empty() || !options.federationTlsCa.empty()))
    return fail("--federation-creds and --federation-tls-ca need --federation");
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
         "  --queue-limit N        records waiting for one slow subscriber before it is\n"
         "                         disconnected (default 8192)\n"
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
         "  -h, --help             show this help and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "A malformed record (unknown type, an Update from a client, a name or value\n"
         "without its NUL, an empty name) is logged and its connection closed.\n"
         "SIGINT or SIGTERM stops the server cleanly. Logs go to standard error.\n"
         "\n"
         "Exit status: 0 ok, 64 bad argument, 69 port in use or address not\n"
         "available, 71 other system failure.\n";
}

std::string VersionText() { return std::string("ens-server ") + ENS_SERVER_VERSION + "\n"; }

}  // namespace ens_server
