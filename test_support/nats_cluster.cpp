#include "test_support/nats_cluster.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "test_support/programs.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace test_support {

NatsCluster::NatsCluster(int nodes, std::string host, std::uint16_t clientPort, std::vector<std::string> nodeArguments)
    : m_host(std::move(host)),
      m_clientPort(clientPort),
      m_nodeArguments(std::move(nodeArguments)),
      m_nodes(static_cast<std::size_t>(nodes)) {
  for (int i = 0; i < nodes; ++i) Start(i);
}

std::string NatsCluster::Url(int node) const {
  return "nats://" + m_host + ":" + std::to_string(ClientPort(node));
}

std::string NatsCluster::Urls() const {
  std::string urls;
  for (int i = 0; i < size(); ++i) urls += (i ? "," : "") + Url(i);
  return urls;
}

void NatsCluster::Start(int node) {
  auto& process = m_nodes[static_cast<std::size_t>(node)];
  if (process) return;
  std::string routes;
  for (int i = 0; i < size(); ++i) {
    routes += (i ? ",nats://" : "nats://") + m_host + ":" + std::to_string(m_clientPort + 2000 + i);
  }
  std::vector<std::string> arguments{
      FindPeerProgram("nats-server"), "-a", m_host, "-p", std::to_string(ClientPort(node)), "-n",
      "n" + std::to_string(node + 1), "--cluster_name", "ens-test", "--cluster",
      "nats://" + m_host + ":" + std::to_string(m_clientPort + 2000 + node), "--routes", routes, "-m",
      std::to_string(m_clientPort + 4000 + node)};
  arguments.insert(arguments.end(), m_nodeArguments.begin(), m_nodeArguments.end());
  process = std::make_unique<ChildProcess>(arguments);
}

void NatsCluster::Kill(int node) {
  auto& process = m_nodes[static_cast<std::size_t>(node)];
  if (process) process->Stop(SIGKILL);
  process.reset();
}

// The slot stays filled, so running() remains true for a frozen node. The check matters: pid() is
// -1 for an empty slot, and kill(-1) would signal every process this user may signal.
void NatsCluster::Freeze(int node) {
  if (running(node)) ::kill(pid(node), SIGSTOP);
}

void NatsCluster::Thaw(int node) {
  if (running(node)) ::kill(pid(node), SIGCONT);
}

std::string NatsCluster::Log(int node) const {
  const auto& process = m_nodes[static_cast<std::size_t>(node)];
  return process ? process->Log() : "";
}

bool NatsCluster::WaitFormed(std::chrono::milliseconds timeout) {
  int running = 0;
  for (int i = 0; i < size(); ++i) running += this->running(i) ? 1 : 0;
  // Counted once, before the wait. With three nodes up each page must show "num_routes": 2, and
  // after one Kill the two left must show 1.
  const std::string wanted = "\"num_routes\": " + std::to_string(running - 1);
  return WaitUntil(
      [&] {
        for (int i = 0; i < size(); ++i) {
          if (this->running(i) && Monitor(i, "/routez").find(wanted) == std::string::npos) return false;
        }
        return true;
      },
      timeout);
}

bool NatsCluster::HasSubscription(int node, const std::string& subject) const {
  // The quotes make the match exact: "ens.7" is not found in a page that lists only "ens.78".
  return Monitor(node, "/connz?subs=1").find('"' + subject + '"') != std::string::npos;
}

bool NatsCluster::WaitForSubscription(int node, const std::string& subject, bool wanted,
                                      std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return HasSubscription(node, subject) == wanted; }, timeout);
}

std::string NatsCluster::Monitor(int node, const std::string& path) const {
  return HttpGet(m_host, static_cast<std::uint16_t>(m_clientPort + 4000 + node), path);
}

std::string HttpGet(const std::string& host, std::uint16_t port, const std::string& path) {
  // The monitoring pages are tiny and HTTP/1.0 ends the body at the close,
  // which is all this needs of a web client.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = Address(host.c_str(), port);
  if (!fd.IsOpen() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (!SendAll(fd.Get(), request.data(), request.size())) return "";
  std::string response;
  char buffer[4096];
  // The 2 s limit applies to each wait for more bytes, not to the whole reply.
  while (WaitReadable(fd.Get(), 2s)) {
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace test_support
