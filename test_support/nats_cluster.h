// A real NATS cluster for the tests and benchmarks: nodes of Debian's
// nats-server in child processes on loopback, routed to each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace test_support {

class NatsCluster {
 public:
  // Node i (0-based) serves clients on host:clientPort+i, routes on
  // host:clientPort+2000+i and monitoring on host:clientPort+4000+i.
  // nodeArguments: more for every node (e.g. "--no_advertise": clients learn
  // of no node but those they were given).
  explicit NatsCluster(int nodes = 3, std::string host = "127.0.0.1", std::uint16_t clientPort = 4221,
                       std::vector<std::string> nodeArguments = {});

  int size() const { return static_cast<int>(m_nodes.size()); }
  std::string Url(int node) const;
  std::string Urls() const;  // all of them, comma-separated
  std::uint16_t ClientPort(int node) const { return static_cast<std::uint16_t>(m_clientPort + node); }

  // True once every running node routes to every other running one.
  bool WaitFormed(std::chrono::milliseconds timeout = 15s);
  // The node's monitoring page at path ("/connz?subs=1"), or "" if none.
  std::string Monitor(int node, const std::string& path) const;
  // Whether a client of the node subscribes to the subject ("ens.78"), as
  // its /connz page says; the wait is true once that is as wanted.
  bool HasSubscription(int node, const std::string& subject) const;
  bool WaitForSubscription(int node, const std::string& subject, bool wanted,
                           std::chrono::milliseconds timeout = 5s) const;

  void Kill(int node);
  // SIGSTOP and SIGCONT: a node that holds its connections but answers nothing.
  void Freeze(int node);
  void Thaw(int node);
  void Start(int node);
  bool running(int node) const { return m_nodes[static_cast<std::size_t>(node)] != nullptr; }
  pid_t pid(int node) const { return running(node) ? m_nodes[static_cast<std::size_t>(node)]->pid() : -1; }
  std::string Log(int node) const;

 private:
  std::string m_host;
  std::uint16_t m_clientPort;
  std::vector<std::string> m_nodeArguments;
  std::vector<std::unique_ptr<ChildProcess>> m_nodes;
};

// A whole HTTP/1.0 GET of host:port/path: the body, or "" on any failure.
std::string HttpGet(const std::string& host, std::uint16_t port, const std::string& path);

}  // namespace test_support
