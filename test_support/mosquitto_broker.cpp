#include "test_support/mosquitto_broker.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "test_support/programs.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace test_support {

MosquittoBroker::MosquittoBroker(std::uint16_t port, std::string config, std::string host)
    : m_host(std::move(host)), m_port(port) {
  char folder[] = "/tmp/ens-mosquitto.XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("cannot make the broker's folder");
  m_files = folder;
  // As root it would drop to a user "mosquitto" that a test machine lacks.
  std::ofstream(m_files + "/mosquitto.conf") << "user root\n"
                                             << "per_listener_settings false\n"
                                             << "listener " << m_port << " " << m_host << "\n"
                                             << "allow_anonymous true\n"
                                             << "persistence false\n"
                                             << "log_dest stderr\n"
                                             << "log_type all\n"
                                             << "max_queued_messages 0\n"
                                             << config << "\n";
  Start();
}

MosquittoBroker::~MosquittoBroker() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(m_files, ignored);
}

void MosquittoBroker::Start() {
  if (m_process) return;
  m_process = std::make_unique<ChildProcess>(
      std::vector<std::string>{FindPeerProgram("mosquitto"), "-c", m_files + "/mosquitto.conf"});
}

void MosquittoBroker::Kill() {
  if (m_process) m_process->Stop(SIGKILL);
  m_process.reset();
}

void MosquittoBroker::Freeze() {
  if (m_process) ::kill(m_process->pid(), SIGSTOP);
}

void MosquittoBroker::Thaw() {
  if (m_process) ::kill(m_process->pid(), SIGCONT);
}

bool MosquittoBroker::WaitListening(std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = Address(m_host.c_str(), m_port);
        return fd.IsOpen() && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
      },
      timeout);
}

std::unique_ptr<ChildProcess> MosquittoClient(const std::string& program, const MosquittoBroker& broker,
                                              std::vector<std::string> arguments, bool pipeInput) {
  std::vector<std::string> argv{program, "-h", "127.0.0.1", "-p", std::to_string(broker.port())};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(ChildOptions{.argv = argv, .pipeInput = pipeInput});
}

}  // namespace test_support
