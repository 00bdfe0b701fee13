// Drives the real Ostrum dialog, offscreen, against the scripted servers on
// loopback in the test's private network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "consumer/telvane_dlg.h"
#include "test_support/ostrum_updates.h"

namespace ostrum_test {

// The dialog with its receive tick and state in reach of the tests.
class OstrumDialog : public CTelvaneDlg {
 public:
  using CTelvaneDlg::OnTimer;
  bool TemperatureSubscribed() const { return m_bTemperatureSubscribed; }
  bool HumiditySubscribed() const { return m_bHumiditySubscribed; }
  bool Connected() const { return m_locator.IsConnected(); }
  int ServerSocket() const { return m_locator.ServerSocket(); }
  bool ServerSocketOpen() const { return m_locator.ServerSocket() != ws::INVALID_SOCKET; }
  sockaddr_in LocalAddress() const { return m_locator.LocalAddress(); }
};

class OstrumTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the window and waits until the resolve request has been sent. A
  // test cannot go on without its window or connection: callers wrap these
  // in ASSERT_NO_FATAL_FAILURE.
  void Open();
  // Answers the resolve request and waits for the connection. With
  // manualTicks the receive timer is stopped so each test runs ticks itself.
  void AnswerAndConnect(bool manualTicks = true);
  void OpenConnected(bool manualTicks = true) {
    ASSERT_NO_FATAL_FAILURE(Open());
    AnswerAndConnect(manualTicks);
  }

  std::vector<std::string> Log() const;
  int CountLines(const std::string& line) const;
  std::string Text(int id) const;
  bool Enabled(int id) const;
  void Click(int id);
  void Tick() { dlg->OnTimer(kReceiveTimer); }
  // Waits until at least `bytes` bytes are queued on the client's socket.
  void WaitQueued(int bytes);
  // Waits until the client's socket reports data, end of stream or an error.
  void WaitReadable();
  // Waits until a reset from the peer shows as an error on the client's
  // socket, without taking it.
  void WaitForReset();

  ScriptedDirectory directory;
  ScriptedEnsServer server;
  std::unique_ptr<OstrumDialog> dlg;
  Datagram request;
};

}  // namespace ostrum_test
