/*
 * Builds what the tests feed to the client: temporary files, a replaced /etc/hosts, and NTP
 * datagrams made byte by byte. UsePrivateHostsFile writes its content with WriteTempFile and
 * mounts it with MountHostsFile, which a forked child can also call by itself. The file and mount
 * helpers report failure through their return values, while a failed send is recorded as a test
 * failure.
 */
#include "timeclient/tests/test_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace timeclient_test {

std::string WriteTempFile(const std::string& content) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/timeclient-test.XXXXXX";
  // mkstemp overwrites the six X's in place, so path holds the real name afterwards.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  const bool written = ::write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
  ::close(fd);
  return written ? path : "";
}

int MountHostsFile(const char* path) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // A new namespace keeps its parent's propagation settings; unless every mount is made private,
  // the bind mount below could spread back to the parent.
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
  // The bind mount holds on to the file itself, not its name, so the path can be unlinked straight
  // afterwards.
  const int error = MountHostsFile(path.c_str());
  ::unlink(path.c_str());
  return error == 0 ? "" : std::strerror(error);
}

std::string NtpReply(std::uint32_t ntpSeconds, std::size_t length, unsigned char filler) {
  std::string packet(length, static_cast<char>(filler));
  const unsigned char seconds[4] = {
      static_cast<unsigned char>(ntpSeconds >> 24), static_cast<unsigned char>(ntpSeconds >> 16),
      static_cast<unsigned char>(ntpSeconds >> 8), static_cast<unsigned char>(ntpSeconds)};
  // Stops at the end of a short packet: with length 43 only bytes 40 to 42 are written, with 20
  // none.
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

UdpPeer::UdpPeer(const char* address, std::uint16_t port)
    : m_fd(test_support::BoundSocket(SOCK_DGRAM, Address(address, port))) {}

std::optional<Datagram> UdpPeer::Receive(int timeoutMs) const {
  if (!WaitReadable(m_fd.Get(), std::chrono::milliseconds(timeoutMs))) return std::nullopt;
  std::vector<char> buffer(65536);
  Datagram datagram;
  socklen_t fromLength = sizeof datagram.from;
  const ssize_t n = ::recvfrom(m_fd.Get(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&datagram.from), &fromLength);
  if (n < 0) return std::nullopt;
  datagram.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
  return datagram;
}

void UdpPeer::SendTo(const std::string& bytes, const sockaddr_in& to) const {
  // Responder threads send too: a failure there must fail the test, not end it.
  try {
    test_support::SendDatagram(m_fd.Get(), to, bytes);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

}  // namespace timeclient_test
