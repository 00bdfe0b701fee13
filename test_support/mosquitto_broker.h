// A real MQTT broker for the tests and benchmarks: Debian's mosquitto,
// unpacked into the peers' folder, in a child process on loopback with a
// config file of its own; and its command-line clients (Debian's
// mosquitto-clients) as a user runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace test_support {

class MosquittoBroker {
 public:
  // Listens on host:port for plain MQTT, anyone let in, nothing kept on
  // disk; `config` adds lines (another listener, a password file), and
  // files() is the folder for what they name.
  explicit MosquittoBroker(std::uint16_t port = 1883, std::string config = "", std::string host = "127.0.0.1");
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::string Url() const { return "mqtt://" + m_host + ":" + std::to_string(m_port); }
  std::uint16_t port() const { return m_port; }
  const std::string& files() const { return m_files; }

  // True once it takes connections on its first listener.
  bool WaitListening(std::chrono::milliseconds timeout = 10s) const;
  void Kill();
  void Start();
  // SIGSTOP and SIGCONT: a broker that holds its connections but reads nothing.
  void Freeze();
  void Thaw();
  bool running() const { return m_process != nullptr; }
  std::string Log() const { return m_process ? m_process->Log() : ""; }

 private:
  std::string m_host;
  std::uint16_t m_port;
  std::string m_files;
  std::unique_ptr<ChildProcess> m_process;
};

// mosquitto_sub or mosquitto_pub with these arguments, on the broker's
// port; with pipeInput, standard input is the test's to write.
std::unique_ptr<ChildProcess> MosquittoClient(const std::string& program, const MosquittoBroker& broker,
                                              std::vector<std::string> arguments, bool pipeInput = false);

}  // namespace test_support
