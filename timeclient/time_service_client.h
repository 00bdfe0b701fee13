// The time query library: asks one NTP server for the time over SNTP and
// hands back the answer as a Unix time and the UTC time of day. It prints
// nothing; every outcome is a flag, an address or a TimeQueryStatus.
#pragma once

#include <cstdint>

#include "platform/socket_handle.h"
#include "platform/winsock.h"

// What one query fills in; all zero unless the query succeeded.
struct TimeQueryResult {
  std::uint32_t unixTime;  // seconds since 1970-01-01 00:00:00 UTC, mod 2^32
  std::uint32_t hour;
  std::uint32_t minute;
  std::uint32_t second;
};

enum TimeQueryStatus : std::int32_t {
  TimeQueryOk = 0,
  TimeQueryNotInitialised = 1,
  TimeQuerySendFailed = 2,
  TimeQueryReceiveFailed = 3,
};

class TimeServiceClient {
 public:
  static constexpr int kPacketSize = 48;
  static constexpr ws::DWORD kReplyWaitMilliseconds = 500;

  // The fixed wait a query gives the server to answer. The socket is passed
  // so that a test's wait can end as soon as the answer is on it.
  using WaitFunction = void (*)(ws::SOCKET socket, ws::DWORD milliseconds);
  static void SleepWait(ws::SOCKET socket, ws::DWORD milliseconds);

  // ok comes back false when the socket could not be created or made
  // non-blocking; such an object holds no socket and is only destroyed.
  explicit TimeServiceClient(bool& ok, WaitFunction wait = SleepWait);
  TimeServiceClient(const TimeServiceClient&) = delete;
  TimeServiceClient& operator=(const TimeServiceClient&) = delete;

  // Resolves hostName and returns the server's address (port 123); an
  // address of 0.0.0.0 means the name did not resolve.
  sockaddr_in SetTimeServer(const char* hostName);

  // One request, one reply. Blocks for the fixed wait once the request is
  // sent; allocates nothing.
  TimeQueryStatus QueryTime(TimeQueryResult& result);

 private:
  bool ReceiveTime(TimeQueryResult& result);

  void DropStrays();
  void BuildRequest();
  bool SendRequest();
  void WaitForReply();
  bool ReceiveReply(int& length);
  bool IsFromTimeServer(const sockaddr_in& sender) const;
  void DecodeReply(TimeQueryResult& result) const;

  unsigned char m_requestPacket[kPacketSize];
  unsigned char m_replyPacket[kPacketSize];
  bool m_bInitialised;
  ws::SocketHandle m_hSocket;
  sockaddr_in m_timeServerAddress;
  WaitFunction m_pfnWait;
};
