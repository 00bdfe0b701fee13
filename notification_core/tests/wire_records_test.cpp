// The records byte for byte, as they travel between the clients and their peers.
#include "notification_core/wire_records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/sockets.h"

namespace {

using test_support::Address;
using test_support::Bytes;
using test_support::BytesOf;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Zeros(std::size_t count) { return Bytes(count, 0); }

// Joins the pieces in order with nothing between them, so each expected record reads as its fields
// from first byte to last. The tests check the joined size separately, because a wrong zero count
// here would shift every later field.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The size check is non-fatal, so the copy runs even after it fails: callers must pass all eight
// bytes of a reply.
ens::ResolveReply ReplyFrom(const Bytes& bytes) {
  ens::ResolveReply reply{};
  EXPECT_EQ(bytes.size(), sizeof reply);
  std::memcpy(&reply, bytes.data(), sizeof reply);
  return reply;
}

TEST(ResolveRequestTest, IsFiftyBytesOfVerbServiceNameAndZeros) {
  // The verb and name take 16 bytes, and 34 zeros fill the record up to 50.
  const Bytes expected = Concat({Text("RESOLVE:Event_NS"), Zeros(34)});
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_EQ(BytesOf(ens::MakeResolveRequest()), expected);
  EXPECT_TRUE(ens::IsResolveRequest(ens::MakeResolveRequest()));
}

TEST(ResolveRequestTest, OtherTextsAreNotRequests) {
  // One character short, one too many, the wrong case and no text at all: only the exact whole
  // text counts as a request.
  for (const char* text : {"RESOLVE:Event_N", "RESOLVE:Event_NSX", "resolve:Event_NS", ""}) {
    ens::ResolveRequest request{};
    ens::CopyText(request.requestText, text);
    EXPECT_FALSE(ens::IsResolveRequest(request)) << text;
  }
  // No terminator anywhere in the field.
  ens::ResolveRequest unterminated;
  // With the whole record filled, a comparison that waited for a NUL would run past the end of the
  // field.
  std::memset(&unterminated, 'R', sizeof unterminated);
  EXPECT_FALSE(ens::IsResolveRequest(unterminated));
}

TEST(ResolveReplyTest, NamesAddressAndLittleEndianPort) {
  // The address bytes stand in reading order, the port's lowest byte first: A0 0F 00 00 is 0x0FA0,
  // which is 4000.
  const ens::ResolveReply reply = ReplyFrom({0xC0, 0xA8, 0x00, 0x05, 0xA0, 0x0F, 0x00, 0x00});
  EXPECT_EQ(ens::ServerPort(reply), 4000u);
  in_addr ip{};
  // in_addr holds network byte order too, so the four bytes are copied without swapping.
  std::memcpy(&ip, reply.serverIp, 4);
  char dotted[INET_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET, &ip, dotted, sizeof dotted), nullptr);
  EXPECT_STREQ(dotted, "192.168.0.5");
}

TEST(ResolveReplyTest, PortIsTheWhole32BitNumber) {
  struct Case {
    Bytes portBytes;
    std::uint32_t port;
  };
  // The third row differs from the second only in bit 16. Cutting the port to 16 bits would turn
  // 0x00010FA0 back into 4000, so that row fails if reading ever narrows it; the locator does its
  // own narrowing when it connects.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0u},  // no server offered
      {{0xA0, 0x0F, 0x00, 0x00}, 4000u},
      {{0xA0, 0x0F, 0x01, 0x00}, 0x00010FA0u},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    const ens::ResolveReply reply = ReplyFrom(Concat({{127, 0, 0, 1}, c.portBytes}));
    EXPECT_EQ(ens::ServerPort(reply), c.port);
  }
}

TEST(ResolveReplyTest, MakeWritesTheSameBytes) {
  in_addr ip{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.0.5", &ip), 1);
  EXPECT_EQ(BytesOf(ens::MakeResolveReply(ip, 4000)),
            (Bytes{0xC0, 0xA8, 0x00, 0x05, 0xA0, 0x0F, 0x00, 0x00}));
  // Port zero leaves the address in place, so a reply that offers no server still has its full
  // length.
  EXPECT_EQ(BytesOf(ens::MakeResolveReply(ip, 0)),
            (Bytes{0xC0, 0xA8, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST(EnsMessageTest, PublishOfTemperatureByteForByte) {
  const ens::EnsMessage message = ens::MakeEnsMessage(
      ens::EnsMessageType::Publish, "TemperatureChange", "51", Address("192.168.0.7", 8002));
  // Type at byte 0, name at 1..50, value at 51..100, three reserved bytes, then a 16-byte socket
  // address from 104. In that address the family is low byte first (02 00) but the port is high
  // byte first: 1F 42 is 8002.
  const Bytes expected = Concat({{0x02},
                                 Text("TemperatureChange"),
                                 Zeros(33),  // 18..50
                                 Text("51"),
                                 Zeros(48),  // 53..100
                                 Zeros(3),   // reserved
                                 {0x02, 0x00, 0x1F, 0x42, 0xC0, 0xA8, 0x00, 0x07},
                                 Zeros(8)});
  ASSERT_EQ(expected.size(), 120u);
  EXPECT_EQ(BytesOf(message), expected);
}

TEST(EnsMessageTest, SubscribeOfHumidityByteForByte) {
  const ens::EnsMessage message = ens::MakeEnsMessage(
      ens::EnsMessageType::Subscribe, "HumidityChange", "", Address("127.0.0.2", 8002));
  // The 89 zeros run across three fields: 36 left in the name, 50 of the empty value and 3
  // reserved.
  const Bytes expected = Concat({{0x00},
                                 Text("HumidityChange"),
                                 Zeros(89),  // 15..103
                                 {0x02, 0x00, 0x1F, 0x42, 0x7F, 0x00, 0x00, 0x02},
                                 Zeros(8)});
  ASSERT_EQ(expected.size(), 120u);
  EXPECT_EQ(BytesOf(message), expected);
}

// What a client may send: texts with bytes after their NULs.
ens::EnsMessage PublishWithLeftovers() {
  ens::EnsMessage publish;
  // The fill marks every byte not set below, so leftovers that reach an update show up as 0x5A.
  std::memset(&publish, 0x5A, sizeof publish);
  publish.messageType = 0x02;
  // The lengths 18 and 5 include the NUL, so each text ends properly while the rest of its field
  // keeps the fill.
  std::memcpy(publish.eventName, "TemperatureChange", 18);
  std::memcpy(publish.eventValue, "21.5", 5);
  return publish;
}

TEST(UpdateTest, IsBuiltAfreshWithTheSenderAsGiven) {
  const ens::EnsMessage publish = PublishWithLeftovers();
  // Zeros are expected where the publish holds 0x5A, which a plain copy of the received record
  // with a new type would not give.
  const Bytes texts = Concat({{0x03},
                              Text("TemperatureChange"),
                              Zeros(33),  // 18..50
                              Text("21.5"),
                              Zeros(46),  // 55..100
                              Zeros(3)});  // reserved
  ASSERT_EQ(texts.size(), 104u);

  // The publisher as the server sees it.
  EXPECT_EQ(BytesOf(ens::MakeUpdate(publish.eventName, publish.eventValue, Address("192.168.0.7", 8002))),
            Concat({texts, {0x02, 0x00, 0x1F, 0x42, 0xC0, 0xA8, 0x00, 0x07}, Zeros(8)}));

  // The sixteen bytes another server sent, as they came.
  const std::uint8_t sender[ens::kSocketAddressSize] = {0x02, 0x00, 0x1F, 0x42, 0x0A, 0x01, 0x02, 0x03,
                                                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // The last eight bytes are non-zero on purpose: passing the sender through a rebuilt socket
  // address could clear them.
  EXPECT_EQ(BytesOf(ens::MakeUpdate(publish.eventName, publish.eventValue, sender)),
            Concat({texts,
                    {0x02, 0x00, 0x1F, 0x42, 0x0A, 0x01, 0x02, 0x03},
                    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}}));
}

TEST(EnsMessageTest, SenderAddressRoundTrips) {
  // A round trip alone would also pass if writing and reading shared the same mistake; the
  // byte-for-byte tests above fix the actual layout.
  const sockaddr_in sent = Address("10.1.2.3", 8002);
  std::uint8_t wire[ens::kSocketAddressSize];
  ens::WriteSocketAddress(wire, sent);
  const sockaddr_in read = ens::ReadSocketAddress(wire);
  EXPECT_EQ(read.sin_family, AF_INET);
  EXPECT_EQ(read.sin_port, sent.sin_port);
  EXPECT_EQ(read.sin_addr.s_addr, sent.sin_addr.s_addr);
}

// A field sits between neighbours that must never be written.
TEST(TextFieldTest, CopyIsBoundedByTheField) {
  struct Case {
    std::size_t length;
    bool fits;
  };
  // 49 and 50 are the two sides of the limit: a 50-byte field holds 49 characters and the NUL.
  for (const Case c : {Case{0, true}, Case{49, true}, Case{50, false}, Case{200, false}}) {
    SCOPED_TRACE(c.length);
    ens::EnsMessage message;
    std::memset(&message, 0xAA, sizeof message);
    const std::string text(c.length, 'n');
    EXPECT_EQ(ens::CopyText(message.eventName, text.c_str()), c.fits);

    // A text that is too long is cut, not refused: 50 and 200 characters both leave 49 in the
    // field, though the call returns false.
    const std::size_t kept = c.fits ? c.length : ens::kTextFieldSize - 1;
    EXPECT_EQ(ens::ReadText(message.eventName), text.substr(0, kept));
    // Everything after the text must be zero, not just one terminator; for the empty text that is
    // all 50 bytes.
    for (std::size_t i = kept; i < ens::kTextFieldSize; ++i) {
      EXPECT_EQ(message.eventName[i], '\0') << "byte " << i;
    }
    EXPECT_EQ(message.messageType, 0xAA);
    // Plain char may be signed, and 0xAA would then compare as a negative number without the cast.
    EXPECT_EQ(static_cast<std::uint8_t>(message.eventValue[0]), 0xAA);
  }
}

TEST(TextFieldTest, ReadStopsAtNulOrAtTheFieldEnd) {
  ens::EnsMessage message;
  std::memset(&message, 0, sizeof message);
  // The count of 9 carries the bytes beyond the inner NUL into the field, so there is something
  // for the read to leave out.
  std::memcpy(message.eventName, "Hum\0idity", 9);
  EXPECT_EQ(ens::ReadText(message.eventName), "Hum");
  EXPECT_TRUE(ens::HasTerminator(message.eventName));

  // No NUL in the name: the text ends with the field, not in eventValue.
  std::memset(message.eventName, 'x', sizeof message.eventName);
  // A different letter in the next field makes an overrun visible as trailing y's.
  std::memset(message.eventValue, 'y', sizeof message.eventValue);
  EXPECT_EQ(ens::ReadText(message.eventName), std::string(50, 'x'));
  EXPECT_FALSE(ens::HasTerminator(message.eventName));
}

}  // namespace
