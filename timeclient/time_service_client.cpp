#include "timeclient/time_service_client.h"

#include <cstring>

namespace {

// The 48-byte NTP packet (RFC 5905), multi-byte fields big-endian:
//    0  leap indicator (2 bits), version (3), mode (3)
//    1  stratum         2  poll            3  precision
//    4  root delay      8  root dispersion 12  reference ID
//   16  reference timestamp   24  originate timestamp
//   32  receive timestamp     40  transmit timestamp (seconds, fraction)
// A request sets only the first byte; of a reply only the transmit
// timestamp's seconds are read.
constexpr int kLiVnModeOffset = 0;
constexpr unsigned kLeapNotSynchronised = 3;
constexpr unsigned kVersion = 4;
constexpr unsigned kModeClient = 3;
constexpr unsigned char kClientLiVnMode =
    static_cast<unsigned char>(kLeapNotSynchronised << 6 | kVersion << 3 | kModeClient);
static_assert(kClientLiVnMode == 0xE3);

constexpr int kTransmitSecondsOffset = 40;
constexpr int kTransmitSecondsSize = 4;
// A reply must reach the end of the transmit seconds to be read at all.
constexpr int kMinimumReplyLength = kTransmitSecondsOffset + kTransmitSecondsSize;

constexpr unsigned short kNtpPort = 123;

// How many datagrams one look at the queue reads at most. A default receive
// buffer holds about 256 small datagrams, so this empties several full ones,
// yet a sender faster than the reads cannot keep the client reading forever.
constexpr int kMaxDatagramsPerRead = 1024;

// 2^32 - 2208988800: adding it in 32-bit arithmetic takes the seconds from
// 1900 to 1970 off the NTP count and stays right after the NTP era wraps.
constexpr std::uint32_t kNtpToUnixOffset = 2085978496u;

constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr std::uint32_t kSecondsPerHour = 3600;
constexpr std::uint32_t kSecondsPerMinute = 60;

}  // namespace

void TimeServiceClient::SleepWait(ws::SOCKET /*socket*/, ws::DWORD milliseconds) {
  ws::Sleep(milliseconds);
}

TimeServiceClient::TimeServiceClient(bool& ok, WaitFunction wait)
    : m_requestPacket{}, m_replyPacket{}, m_bInitialised(false), m_timeServerAddress{},
      m_pfnWait(wait) {
  m_hSocket.Reset(ws::socket(AF_INET, SOCK_DGRAM, 0));
  ok = m_hSocket.IsOpen();
  if (!ok) return;
  ws::u_long nonBlocking = 1;
  ok = ws::ioctlsocket(m_hSocket.Get(), FIONBIO, &nonBlocking) != ws::SOCKET_ERROR;
  if (!ok) m_hSocket.Close();
}

sockaddr_in TimeServiceClient::SetTimeServer(const char* hostName) {
  const std::optional<in_addr> address = ws::LookupHostIPv4(hostName);
  if (address) {
    m_timeServerAddress.sin_addr = *address;
    m_timeServerAddress.sin_family = AF_INET;
    m_timeServerAddress.sin_port = htons(kNtpPort);
    m_bInitialised = true;
  } else {
    m_timeServerAddress.sin_addr.s_addr = 0;
    m_bInitialised = false;
  }
  return m_timeServerAddress;
}

TimeQueryStatus TimeServiceClient::QueryTime(TimeQueryResult& result) {
  result = TimeQueryResult{0, 0, 0, 0};
  if (!m_bInitialised) return TimeQueryNotInitialised;
  DropStrays();
  BuildRequest();
  if (!SendRequest()) return TimeQuerySendFailed;
  return ReceiveTime(result) ? TimeQueryOk : TimeQueryReceiveFailed;
}

bool TimeServiceClient::ReceiveTime(TimeQueryResult& result) {
  WaitForReply();
  int length = 0;
  if (!ReceiveReply(length)) return false;
  // Too short to hold the transmit seconds: never decode what an earlier
  // datagram left in the buffer.
  if (length < kMinimumReplyLength) return false;
  DecodeReply(result);
  return true;
}

void TimeServiceClient::BuildRequest() {
  std::memset(m_requestPacket, 0, sizeof m_requestPacket);
  m_requestPacket[kLiVnModeOffset] = kClientLiVnMode;
}

bool TimeServiceClient::SendRequest() {
  const int sent = ws::sendto(m_hSocket.Get(), m_requestPacket, sizeof m_requestPacket, 0,
                              m_timeServerAddress);
  return sent == static_cast<int>(sizeof m_requestPacket);
}

void TimeServiceClient::WaitForReply() { m_pfnWait(m_hSocket.Get(), kReplyWaitMilliseconds); }

// Strays that pile up between queries would fill the receive buffer, and
// the kernel would then drop the server's answer to the next request. They
// are read off the front of the queue up to the first datagram of the
// server's: a late answer, of any length, stays queued for the next read,
// as it always has.
void TimeServiceClient::DropStrays() {
  for (int i = 0; i < kMaxDatagramsPerRead; ++i) {
    sockaddr_in sender{};
    const int peeked =
        ws::recvfrom(m_hSocket.Get(), m_replyPacket, sizeof m_replyPacket, MSG_PEEK, &sender);
    // Nothing queued, or an error the receive will meet too.
    if (peeked == ws::SOCKET_ERROR && ws::WSAGetLastError() != ws::WSAEMSGSIZE) return;
    if (IsFromTimeServer(sender)) return;
    ws::recvfrom(m_hSocket.Get(), m_replyPacket, sizeof m_replyPacket, 0);
  }
}

// Reads the oldest datagram that came from the time server. Anything else
// queued before it is read and dropped, as if it had never arrived, so a
// stray sender can neither pass for the server nor hide its answer. An
// answer of the server's too long for the packet is discarded by the read
// and fails the query, as on the clients' first platform.
bool TimeServiceClient::ReceiveReply(int& length) {
  for (int i = 0; i < kMaxDatagramsPerRead; ++i) {
    sockaddr_in sender{};
    const int received =
        ws::recvfrom(m_hSocket.Get(), m_replyPacket, sizeof m_replyPacket, 0, &sender);
    const bool oversized =
        received == ws::SOCKET_ERROR && ws::WSAGetLastError() == ws::WSAEMSGSIZE;
    // Nothing (more) queued, or a real error.
    if (received == ws::SOCKET_ERROR && !oversized) return false;
    if (!IsFromTimeServer(sender)) continue;
    if (oversized) return false;
    length = received;
    return true;
  }
  return false;  // a flood: give up rather than read it for ever
}

bool TimeServiceClient::IsFromTimeServer(const sockaddr_in& sender) const {
  return sender.sin_family == AF_INET &&
         sender.sin_addr.s_addr == m_timeServerAddress.sin_addr.s_addr &&
         sender.sin_port == m_timeServerAddress.sin_port;
}

void TimeServiceClient::DecodeReply(TimeQueryResult& result) const {
  const unsigned char* seconds = m_replyPacket + kTransmitSecondsOffset;
  const std::uint32_t ntpSeconds = std::uint32_t{seconds[0]} << 24 |
                                   std::uint32_t{seconds[1]} << 16 |
                                   std::uint32_t{seconds[2]} << 8 | std::uint32_t{seconds[3]};
  const std::uint32_t unixTime = ntpSeconds + kNtpToUnixOffset;
  result.unixTime = unixTime;
  result.hour = (unixTime % kSecondsPerDay) / kSecondsPerHour;
  result.minute = (unixTime % kSecondsPerHour) / kSecondsPerMinute;
  result.second = unixTime % kSecondsPerMinute;
}
