// The three records of the notification service, defined once for the
// clients and the server: built in zeroed buffers of their full size, texts
// copied within their field, and read back never past the end of a field.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ens {

inline constexpr std::size_t kTextFieldSize = 50;  // terminator included
inline constexpr std::size_t kSocketAddressSize = 16;

// Directory Service request, broadcast by a starting client.
struct ResolveRequest {
  char requestText[kTextFieldSize];
};
static_assert(sizeof(ResolveRequest) == 50);

inline constexpr char kResolveVerb[] = "RESOLVE:";
inline constexpr char kServiceName[] = "Event_NS";

// Directory Service answer: the ENS server's IPv4 address (network order)
// and its TCP port as a 32-bit little-endian number; port 0 offers no server.
struct ResolveReply {
  std::uint8_t serverIp[4];
  std::uint8_t serverPort[4];
};
static_assert(sizeof(ResolveReply) == 8);
static_assert(offsetof(ResolveReply, serverPort) == 4);

enum class EnsMessageType : std::uint8_t {
  Subscribe = 0,
  Unsubscribe = 1,
  Publish = 2,
  Update = 3,
};

// One record of the TCP connection to the ENS server.
struct EnsMessage {
  std::uint8_t messageType;
  char eventName[kTextFieldSize];
  char eventValue[kTextFieldSize];
  std::uint8_t reserved[3];
  // An IPv4 socket address: family 2 little-endian, port and address in
  // network order, eight zero bytes.
  std::uint8_t senderAddress[kSocketAddressSize];
};
static_assert(sizeof(EnsMessage) == 120);
static_assert(offsetof(EnsMessage, messageType) == 0);
static_assert(offsetof(EnsMessage, eventName) == 1);
static_assert(offsetof(EnsMessage, eventValue) == 51);
static_assert(offsetof(EnsMessage, reserved) == 101);
static_assert(offsetof(EnsMessage, senderAddress) == 104);

inline constexpr char kTemperatureEvent[] = "TemperatureChange";
inline constexpr char kHumidityEvent[] = "HumidityChange";

// Copies text into a text field: at most kTextFieldSize - 1 characters, the
// rest of the field zero. Returns false when the text did not fit whole.
bool CopyText(char (&field)[kTextFieldSize], const char* text);

// The text of a field up to its first NUL, or the whole field if it has none.
std::string ReadText(const char (&field)[kTextFieldSize]);

// True when the field holds a NUL byte, i.e. a well-formed text.
bool HasTerminator(const char (&field)[kTextFieldSize]);

// The 16 wire bytes of an IPv4 socket address, and back.
void WriteSocketAddress(std::uint8_t (&out)[kSocketAddressSize], const sockaddr_in& address);
sockaddr_in ReadSocketAddress(const std::uint8_t (&in)[kSocketAddressSize]);

ResolveRequest MakeResolveRequest();
// True for exactly the request that MakeResolveRequest builds, text-wise:
// "RESOLVE:Event_NS" followed by its NUL (bytes after the NUL are ignored).
bool IsResolveRequest(const ResolveRequest& request);

ResolveReply MakeResolveReply(in_addr serverIp, std::uint32_t serverPort);
std::uint32_t ServerPort(const ResolveReply& reply);

EnsMessage MakeEnsMessage(EnsMessageType type, const char* eventName, const char* eventValue,
                          const sockaddr_in& sender);

// An Update built afresh from its texts (each read up to its NUL, and never
// past a field's length): every byte after each text's NUL is zero,
// whatever the texts came from. The sender is as given: the publisher as
// the server sees it, or the 16 bytes another server sent along.
EnsMessage MakeUpdate(const char* eventName, const char* eventValue, const sockaddr_in& sender);
EnsMessage MakeUpdate(const char* eventName, const char* eventValue,
                      const std::uint8_t (&sender)[kSocketAddressSize]);

// What an Update record tells a subscriber.
struct EventUpdate {
  std::string eventName;
  std::string eventValue;
};

// The update a record carries, each text read up to its NUL (or the whole
// field); nothing when the record is not an Update.
std::optional<EventUpdate> ReadUpdate(const EnsMessage& record);

}  // namespace ens
