// What the MQTT bridge lets through each way, its URLs and its credentials
// file: the cases at each edge of a record's fields.
#include <gtest/gtest.h>

#include <string>

#include "ens_server/mqtt_config.h"
#include "ens_server/mqtt_credentials.h"
#include "ens_server/mqtt_topics.h"
#include "ens_server/tests/server_process.h"

namespace ens_server {
namespace {

using testing::TempFile;

// Both texts are std::string rather than const char*, so a case can carry a NUL inside its topic
// or payload and still be compared at full length.
struct IncomingCase {
  std::string topic;
  std::string payload;
  MqttRefusal reason;
};

TEST(MqttTopics, IncomingMessagesBecomeUpdatesOnlyWhenTheyFitWhole) {
  const MqttTopics topics("home/ens");
  // 49 characters is the longest name that fits: the same text with one more n is refused as
  // kNameTooLong, and a value of 50 as kValueTooLong.
  const std::string longest(49, 'n');
  // The two NUL cases pass an explicit length, since a std::string built from the bare literal
  // would end at the NUL. "4\0" and "0" are separate literals because "\00" would be read as one
  // octal escape, losing the digit.
  const IncomingCase cases[] = {
      {"home/ens/HumidityChange", "40", MqttRefusal::kNone},
      {"home/ens/" + longest, std::string(49, 'v'), MqttRefusal::kNone},
      {"home/ens/x", "", MqttRefusal::kNone},
      {"home/ens/\xc3\xa9t\xc3\xa9", "chaud", MqttRefusal::kNone},
      {"home/ens/" + longest + "n", "1", MqttRefusal::kNameTooLong},
      {"home/ens/x", std::string(50, 'v'), MqttRefusal::kValueTooLong},
      {"home/ens/x", std::string("4\0" "0", 3), MqttRefusal::kValueHasNul},
      {"home/ens/a/b", "1", MqttRefusal::kTopicLevels},
      {"home/ens/", "1", MqttRefusal::kTopicLevels},
      {"home/ens", "1", MqttRefusal::kTopicLevels},
      {"home/ensX/a", "1", MqttRefusal::kTopicLevels},
      {"other/a", "1", MqttRefusal::kTopicLevels},
      {"home/ens/\xff", "1", MqttRefusal::kTopicNotUtf8},
      {std::string("home/ens/a\0b", 12), "1", MqttRefusal::kTopicNotUtf8},
  };
  for (const IncomingCase& c : cases) {
    MqttTopics::Incoming in;
    EXPECT_EQ(topics.ReadIncoming(c.topic, c.payload, in), c.reason) << c.topic;
    // A refused message ends its case here, so nothing is asserted about what ReadIncoming leaves
    // in the output on refusal.
    if (c.reason != MqttRefusal::kNone) continue;
    // Putting the prefix back must give the original topic, which shows that the name was cut at
    // the right slash and otherwise left unchanged.
    EXPECT_EQ("home/ens/" + in.name, c.topic);
    EXPECT_EQ(in.value, c.payload);
  }
}

TEST(MqttTopics, NamesThatMqttReadsAsLevelsOrWildcardsOrThatAreNotUtf8StayHome) {
  EXPECT_EQ(MqttTopics::CheckOutgoing("TemperatureChange"), MqttRefusal::kNone);
  EXPECT_EQ(MqttTopics::CheckOutgoing("caf\xc3\xa9"), MqttRefusal::kNone);
  for (const char* name : {"a/b", "a+", "#", "/"}) EXPECT_EQ(MqttTopics::CheckOutgoing(name), MqttRefusal::kNameReserved) << name;
  // In turn: a byte that UTF-8 never uses, a lead byte whose continuation is missing, and an
  // overlong two-byte form of the slash, which a lax decoder would turn into a level separator.
  for (const char* name : {"\xff", "caf\xc3", "\xc0\xaf"}) EXPECT_EQ(MqttTopics::CheckOutgoing(name), MqttRefusal::kNameNotUtf8);
  EXPECT_EQ(MqttTopics("ens").Topic("TemperatureChange"), "ens/TemperatureChange");
}

TEST(MqttTopics, HomeAssistantSeesEachNameAsASensorOfItsOwnAndNumbersAsMeasurements) {
  const MqttTopics topics("ens");
  // The underscore becomes _5f and the dot _2e, their hex codes. Because the escape character is
  // itself escaped, a name that already contains "_2e" does not collide with one that contains a
  // dot.
  EXPECT_EQ(MqttTopics::DiscoveryTopic("ens-0a1b", "Temp_1.x"), "homeassistant/sensor/ens-0a1b_Temp_5f1_2ex/config");
  EXPECT_EQ(topics.DiscoveryConfig("ens-0a1b", "T", "21.5"),
            "{\"name\":\"T\",\"unique_id\":\"ens-0a1b_T\",\"state_topic\":\"ens/T\",\"state_class\":\"measurement\","
            "\"value_template\":\"{{ value | float }}\",\"device\":{\"identifiers\":[\"ens-0a1b\"],\"name\":\"ENS "
            "server\"}}");
  // A number parser such as strtod accepts nan, inf and 0x10 whole, and reads the 1 of "1 2", so
  // accepting whatever it can parse would not pass these cases.
  for (const char* value : {"on", "", "nan", "inf", "0x10", "1 2"}) {
    EXPECT_EQ(topics.DiscoveryConfig("ens-0a1b", "T", value).find("measurement"), std::string::npos) << value;
  }
  EXPECT_NE(topics.DiscoveryConfig("ens-0a1b", "T", "-3e2").find("measurement"), std::string::npos);
}

TEST(MqttConfig, BrokerUrlsAndPrefixes) {
  const auto plain = ParseMqttUrl("mqtt://broker.lan");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "broker.lan");
  // With no port in the URL the scheme picks it: 1883 for mqtt and 8883 for mqtts. An explicit
  // port, as in the next URL, takes precedence.
  EXPECT_EQ(plain->port, 1883);
  EXPECT_FALSE(plain->tls);
  const auto tls = ParseMqttUrl("mqtts://10.0.0.5:8884");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->port, 8884);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(ParseMqttUrl("mqtts://b")->port, 8883);
  // Ports 0 and 65536 lie just outside the valid range 1 to 65535. The last entry shows that a
  // user and password inside the URL are refused too.
  for (const char* bad : {"mqtt://", "tcp://b", "mqtt://b:0", "mqtt://b:65536", "mqtt://b:x", "b:1883", "mqtt://a b",
                          "mqtt://u:p@b"}) {
    EXPECT_FALSE(ParseMqttUrl(bad)) << bad;
  }
  for (const char* good : {"ens", "home/ens", "a-b_c"}) EXPECT_TRUE(IsMqttPrefix(good)) << good;
  for (const char* bad : {"", "/ens", "ens/", "a//b", "a/+", "#", "$SYS", "-x", "\xff"}) EXPECT_FALSE(IsMqttPrefix(bad)) << bad;
}

TEST(MqttCredentials, AUserLineAndAPasswordLineInAFileOnlyItsOwnerReads) {
  MqttCredentials read;
  TempFile good("ens-a\ns3cret: with spaces\n");
  EXPECT_EQ(LoadMqttCredentials(good.path(), read), "");
  EXPECT_EQ(read.user, "ens-a");
  EXPECT_EQ(read.password, "s3cret: with spaces");
  // The password line may lack its newline; the user line may not, as "user-only" below shows.
  good.Write("ens-a\npw");
  EXPECT_EQ(LoadMqttCredentials(good.path(), read), "");
  EXPECT_EQ(read.password, "pw");
  // The contents are still valid here, so the group-read bit in 0640 is the sole cause of the
  // refusal, and the message repeats that mode in octal.
  good.Write("ens-a\npw\n", 0640);
  EXPECT_EQ(LoadMqttCredentials(good.path(), read),
            "others than its owner may read or change it (mode 0640); chmod 600 it");
  const std::pair<const char*, const char*> bad[] = {
      {"", "it has no user name line"},
      {"\npw\n", "it has no user name line"},
      {"user-only", "it has no user name line"},
      {"u\np\nmore\n", "something follows its password line"},
  };
  for (const auto& [contents, error] : bad) {
    good.Write(contents);
    EXPECT_EQ(LoadMqttCredentials(good.path(), read), std::string(error) + " (it should be a user name line and a password line)")
        << contents;
  }
}

}  // namespace
}  // namespace ens_server
