/*
 * Builds the timeclient tests' inputs: NTP packets as byte strings, and a private /etc/hosts. For
 * the latter, UsePrivateHostsFile writes a temporary file, bind-mounts it in a new mount namespace
 * and then removes its name.
 */
#include "timeclient/tests/ntp_script.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace timeclient_test {

std::string WriteTempFile(const std::string& content) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/timeclient-test.XXXXXX";
  // mkstemp replaces the X's in place, so path then holds the real name.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  const bool written = ::write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
  ::close(fd);
  return written ? path : "";
}

int MountHostsFile(const char* path) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Mounts can be shared between namespaces, so without this step the changes below could spread
  // to the one just left.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The lab's own hosts file is mounted there already, from a file it has
  // unlinked; nothing can be mounted on top of that, so take it away first.
  ::umount2("/etc/hosts", MNT_DETACH);
  if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

std::string UsePrivateHostsFile(const std::string& content) {
  const std::string path = WriteTempFile(content);
  if (path.empty()) return "cannot write a temporary file";
  // The mount keeps the file's contents alive, so its name can go right afterwards, whether
  // mounting worked or not.
  const int error = MountHostsFile(path.c_str());
  ::unlink(path.c_str());
  return error == 0 ? "" : std::strerror(error);
}

std::string NtpReply(std::uint32_t ntpSeconds, std::size_t length, unsigned char filler) {
  std::string packet(length, static_cast<char>(filler));
  const unsigned char seconds[4] = {
      static_cast<unsigned char>(ntpSeconds >> 24), static_cast<unsigned char>(ntpSeconds >> 16),
      static_cast<unsigned char>(ntpSeconds >> 8), static_cast<unsigned char>(ntpSeconds)};
  // Most significant byte first: 0x01020304 puts 01 02 03 04 at 40 to 43. A length of 42 keeps
  // just 01 02, and 40 or less none.
  for (std::size_t i = 0; i < 4 && 40 + i < length; ++i) {
    packet[40 + i] = static_cast<char>(seconds[i]);
  }
  return packet;
}

std::string ClientRequest() {
  std::string request(48, '\0');
  request[0] = static_cast<char>(0xE3);
  return request;
}

}  // namespace timeclient_test
