// What a client of the lab sees of its host: its name, the first IPv4
// address that name resolves to (as Varnel and Ostrum find theirs), and with
// --resolve the ENS server that the Directory Service names.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "notification_core/wire_records.h"

namespace {

using common::UniqueFd;

int Fail(const char* what) {
  std::printf("probe failed: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool resolve = argc > 1 && std::strcmp(argv[1], "--resolve") == 0;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail("gethostname");
  const hostent* host = ::gethostbyname(name);
  if (host == nullptr || host->h_addr_list[0] == nullptr) return Fail("gethostbyname");
  in_addr address{};
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  const char* labAddress = std::getenv("LAB_ADDRESS");

  // Every host binds the clients' fixed port on its own address.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  ::setsockopt(udp.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(8002);
  local.sin_addr = address;
  if (::bind(udp.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Fail("bind 8002");
  std::printf("%s %s LAB_ADDRESS=%s\n", name, inet_ntoa(address), labAddress ? labAddress : "");
  std::fflush(stdout);

  if (!resolve) {
    // Held a while, so that hosts started together overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  }

  const ens::ResolveRequest request = ens::MakeResolveRequest();
  sockaddr_in directory{};
  directory.sin_family = AF_INET;
  directory.sin_port = htons(8008);
  directory.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(udp.Get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&directory),
               sizeof directory) != static_cast<ssize_t>(sizeof request)) {
    return Fail("sendto");
  }
  pollfd waiting{udp.Get(), POLLIN, 0};
  ens::ResolveReply reply{};
  if (::poll(&waiting, 1, 5000) != 1 || ::recv(udp.Get(), &reply, sizeof reply, 0) != sizeof reply) {
    return Fail("no reply");
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  std::memcpy(&server.sin_addr, reply.serverIp, 4);
  server.sin_port = htons(static_cast<std::uint16_t>(ens::ServerPort(reply)));
  std::printf("resolved %s:%u\n", inet_ntoa(server.sin_addr), static_cast<unsigned>(ens::ServerPort(reply)));
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  if (::connect(tcp.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return Fail("connect");
  std::printf("connected\n");
  return 0;
}
