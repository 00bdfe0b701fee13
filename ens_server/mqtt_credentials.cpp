/*
 * Reads a private file whole, up to a limit, then splits it at its first newline into a user name
 * and a password. The caller's struct is filled only once every check has passed.
 */
#include "ens_server/mqtt_credentials.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "ens_server/private_file.h"

namespace ens_server {
namespace {

// MQTT's user name and password are 16-bit-length strings; a file past this
// is not such a pair.
constexpr std::size_t kLongestFile = 2 * 65535 + 2;

}  // namespace

std::string LoadMqttCredentials(const std::string& path, MqttCredentials& credentials) {
  common::UniqueFd fd;
  if (std::string error = OpenPrivateFile(path, fd); !error.empty()) return error;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read it: " + std::string(std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // One read past the limit is enough to refuse the file, so a huge one is never loaded whole.
    if (text.size() > kLongestFile) break;
  }
  ::explicit_bzero(buffer, sizeof buffer);
  // The checks set this instead of returning, so the text is wiped whichever of them fails.
  std::string error;
  const std::size_t first = text.find('\n');
  if (text.size() > kLongestFile) {
    error = "it is too long for a user name and a password";
  } else if (first == std::string::npos || first == 0) {
    error = "it has no user name line";
  } else {
    std::size_t end = text.find('\n', first + 1);
    // The last newline is optional: "bob\npw" gives first 3, end 6 and a two-byte password.
    // "bob\n" gives an empty password, which is accepted.
    if (end == std::string::npos) end = text.size();
    // Extra newlines at the end pass.
    if (text.find_first_not_of('\n', end) != std::string::npos) {
      error = "something follows its password line";
    } else if (text.find('\0') != std::string::npos) {
      error = "it holds a NUL byte";
    } else {
      credentials.user = text.substr(0, first);
      credentials.password = text.substr(first + 1, end - first - 1);
    }
  }
  ::explicit_bzero(text.data(), text.size());
  if (!error.empty()) return error + " (it should be a user name line and a password line)";
  return {};
}

}  // namespace ens_server
