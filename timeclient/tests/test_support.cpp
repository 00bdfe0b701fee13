#include "timeclient/tests/test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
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
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  const bool written = ::write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
  ::close(fd);
  return written ? path : "";
}

int MountHostsFile(const char* path) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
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
  const int error = MountHostsFile(path.c_str());
  ::unlink(path.c_str());
  return error == 0 ? "" : std::strerror(error);
}

sockaddr_in Address(const char* dotted, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, dotted, &address.sin_addr), 1) << dotted;
  return address;
}

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

std::string NtpReply(std::uint32_t ntpSeconds, std::size_t length, unsigned char filler) {
  std::string packet(length, static_cast<char>(filler));
  const unsigned char seconds[4] = {
      static_cast<unsigned char>(ntpSeconds >> 24), static_cast<unsigned char>(ntpSeconds >> 16),
      static_cast<unsigned char>(ntpSeconds >> 8), static_cast<unsigned char>(ntpSeconds)};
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
    : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  EXPECT_GE(m_fd, 0) << std::strerror(errno);
  const sockaddr_in bindTo = Address(address, port);
  EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo), 0)
      << address << ":" << port << ": " << std::strerror(errno);
}

UdpPeer::~UdpPeer() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<Datagram> UdpPeer::Receive(int timeoutMs) const {
  if (!WaitReadable(m_fd, timeoutMs)) return std::nullopt;
  std::vector<char> buffer(65536);
  Datagram datagram;
  socklen_t fromLength = sizeof datagram.from;
  const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&datagram.from), &fromLength);
  if (n < 0) return std::nullopt;
  datagram.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
  return datagram;
}

void UdpPeer::SendTo(const std::string& bytes, const sockaddr_in& to) const {
  const ssize_t n = ::sendto(m_fd, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

}  // namespace timeclient_test
