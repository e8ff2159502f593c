/*
 * Checks the MQTT 5 packet code end to end. encode is compared with bytes written by hand;
 * read_fixed_header and publish_header_size are fed partial and bad framing; decode gets valid,
 * malformed and cut-short packets. Further checks cover topic aliases held in a TopicAliases
 * across decodes, the reason codes each packet type accepts, UTF-8 checking and the printed form
 * of packets. decode_whole joins framing and decoding as a reader would: frame first, then decode
 * only the body the header describes. Table-driven tests run each case under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "mqtt/packets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace radaz_ivozo::mqtt {
namespace {

template <typename Packet>
Bytes encoded(const Packet& packet) {
  // Starts from an empty buffer, so the comparison sees only this packet's bytes.
  Bytes out;
  encode(packet, out);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <typename T>
std::string printed(const T& value) {
  // Goes through the packet's operator<<, so tests compare the printed text.
  std::ostringstream os;
  os << value;
  return os.str();
}

// ---------------------------------------------------------------------------------------
// Encoding: expected bytes written by hand from the packet layout.

TEST(MqttEncode, ConnectWithWill) {
  Connect connect{"c1", 10, true, LastWill{"t/d", {0x01, 0x02}, QoS::AtLeastOnce, false}, std::nullopt, std::nullopt};
  // Remaining length 25 is the variable header's 11 bytes (name 6, level 1, flags 1, keep alive 2,
  // property length 1) plus the payload's 14 (client id 4, will property length 1, will topic 5,
  // will payload 4).
  Bytes expected = {
      0x10, 25,                            // CONNECT, remaining length 25
      0x00, 0x04, 'M', 'Q', 'T', 'T',      // protocol name
      0x05,                                // protocol level 5
      0x0E,                                // flags: clean start 0x02, will 0x04, will QoS 1 0x08
      0x00, 0x0A,                          // keep alive 10 s
      0x00,                                // no CONNECT properties
      0x00, 0x02, 'c', '1',                // client id
      0x00,                                // no will properties
      0x00, 0x03, 't', '/', 'd',           // will topic
      0x00, 0x02, 0x01, 0x02,              // will payload
  };
  EXPECT_EQ(encoded(connect), expected);
}

TEST(MqttEncode, ConnectFlagsFollowTheOptions) {
  Bytes no_will = {
      0x10, 13,                        // CONNECT, remaining length 13
      0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
      0x05,                            // level
      0x02,                            // clean start only
      0x00, 0x3C,                      // keep alive 60 s
      0x00,                            // no properties
      0x00, 0x00,                      // empty client id
  };
  // 13 is the same 11-byte variable header plus the 2-byte length of the empty client id.
  EXPECT_EQ(encoded(Connect{"", 60, true, std::nullopt, std::nullopt, std::nullopt}), no_will);

  Bytes announced_limit = {
      0x10, 18,                        // CONNECT, remaining length 18
      0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
      0x05,                            // level
      0x02,                            // clean start only
      0x00, 0x3C,                      // keep alive 60 s
      0x05,                            // properties: 5 bytes
      0x27, 0x01, 0x00, 0x00, 0x00,    // maximum packet size 16 MiB
      0x00, 0x00,                      // empty client id
  };
  // 16u << 20 is 0x01000000, written big-endian after identifier 0x27. Those 5 property bytes
  // raise the remaining length from 13 to 18.
  EXPECT_EQ(encoded(Connect{"", 60, true, std::nullopt, std::nullopt, std::nullopt, 16u << 20}), announced_limit);

  Bytes retained_will = encoded(Connect{"", 0, false, LastWill{"w", {}, QoS::ExactlyOnce, true}, std::nullopt, std::nullopt});
  // Index 9 is the connect flags byte, after 2 fixed header bytes, 6 of protocol name and 1 of
  // level.
  ASSERT_GT(retained_will.size(), 9u);
  // will 0x04, will QoS 2 0x10, will retain 0x20; no clean start
  EXPECT_EQ(retained_will[9], 0x34);
}

TEST(MqttEncode, ConnectWithCredentialsAfterTheWill) {
  Connect connect{"c", 10, true, LastWill{"w", {0x07}, QoS::AtMostOnce, false}, "user", "pw"};
  // 31 = variable header 11 + client id 3 + will property length 1 + will topic 3 + will payload 3
  // + user name 6 + password 4, in that order.
  Bytes expected = {
      0x10, 31,                        // CONNECT, remaining length 31
      0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
      0x05,                            // level
      0xC6,                            // user name 0x80, password 0x40, will 0x04, clean start 0x02
      0x00, 0x0A,                      // keep alive 10 s
      0x00,                            // no properties
      0x00, 0x01, 'c',                 // client id
      0x00,                            // no will properties
      0x00, 0x01, 'w',                 // will topic
      0x00, 0x01, 0x07,                // will payload
      0x00, 0x04, 'u', 's', 'e', 'r',  // user name
      0x00, 0x02, 'p', 'w',            // password
  };
  EXPECT_EQ(encoded(connect), expected);

  // A password alone is allowed in MQTT 5.
  Bytes password_only = encoded(Connect{"", 0, true, std::nullopt, std::nullopt, "pw"});
  ASSERT_GT(password_only.size(), 9u);
  // 0x42 is password 0x40 plus clean start 0x02, with the user name bit clear.
  EXPECT_EQ(password_only[9], 0x42);
  // The printed Connect must show the user name but keep the password text out entirely.
  EXPECT_EQ(printed(connect).find("pw"), std::string::npos) << printed(connect);
  EXPECT_THAT(printed(connect), testing::HasSubstr("username:\"user\",password:<hidden>"));
}

TEST(MqttEncode, Subscribe) {
  Bytes expected = {
      0x82, 9,                // SUBSCRIBE (flags 0010), remaining length 9
      0x00, 0x01,             // packet id 1
      0x00,                   // no properties
      0x00, 0x03, 'a', '/', 'b',  // filter
      0x00,                   // QoS 0, No Local 0, Retain As Published 0, Retain Handling 0
  };
  // Remaining length 9 = packet id 2 + property length 1 + filter 5 + options byte 1.
  EXPECT_EQ(encoded(Subscribe{1, "a/b", QoS::AtMostOnce}), expected);

  // The fourth field is Retain Handling: 2 << 4 = 0x20, combined with QoS 1 gives 0x21.
  Bytes qos1_no_retained = encoded(Subscribe{2, "a/b", QoS::AtLeastOnce, 2});
  ASSERT_EQ(qos1_no_retained.size(), expected.size());
  EXPECT_EQ(qos1_no_retained.back(), 0x21);  // QoS 1, Retain Handling 2 (bits 4-5)
  // The fifth field sets Retain As Published, 0x08, which with QoS 1 gives 0x09.
  Bytes as_published = encoded(Subscribe{3, "a/b", QoS::AtLeastOnce, 0, true});
  EXPECT_EQ(as_published.back(), 0x09);  // QoS 1, Retain As Published (bit 3)
}

TEST(MqttEncode, Disconnect) {
  Bytes normal = {0xE0, 0x00};  // DISCONNECT, reason 0 left out
  EXPECT_EQ(encoded(Disconnect{ReasonCode::Success}), normal);
  Bytes with_will = {
      0xE0, 2,  // DISCONNECT, remaining length 2
      0x04,     // Disconnect with Will Message
      0x00,     // no properties
  };
  // A non-Success reason code is written with a zero property length, so the body is 2 bytes.
  EXPECT_EQ(encoded(Disconnect{ReasonCode::DisconnectWithWillMessage}), with_will);
}

TEST(MqttEncode, Publish) {
  Bytes qos0 = {
      0x30, 8,                    // PUBLISH QoS 0, no retain, no dup; remaining length 8
      0x00, 0x03, 'a', '/', 'b',  // topic
      0x00,                       // no properties
      'h', 'i',                   // payload
  };
  // Remaining length 8 = topic 5 + property length 1 + payload 2. QoS 0 carries no packet id.
  EXPECT_EQ(encoded(Publish{"a/b", text("hi"), QoS::AtMostOnce, false, false, std::nullopt}), qos0);

  Bytes qos1 = {
      0x3B, 10,                   // PUBLISH dup 0x08, QoS 1 0x02, retain 0x01; remaining length 10
      0x00, 0x03, 'a', '/', 'b',  // topic
      0x00, 0x07,                 // packet id 7
      0x00,                       // no properties
      'h', 'i',                   // payload
  };
  // The QoS 1 form adds the 2-byte packet id between topic and properties, making 10.
  EXPECT_EQ(encoded(Publish{"a/b", text("hi"), QoS::AtLeastOnce, true, true, 7}), qos1);

  // 3 + 1 + 200 = 204 body bytes: two bytes of remaining length, 0xCC 0x01.
  Bytes big = encoded(Publish{"t", Bytes(200, 0xAA), QoS::AtMostOnce, false, false, std::nullopt});
  ASSERT_EQ(big.size(), 3u + 204u);
  EXPECT_THAT(Bytes(big.begin(), big.begin() + 7), ::testing::ElementsAre(0x30, 0xCC, 0x01, 0x00, 0x01, 't', 0x00));
  // publish_size works out the encoded length without encoding: 1 type byte + 2 length bytes + 204
  // = 207.
  EXPECT_EQ(publish_size("t", Bytes(200, 0xAA), QoS::AtMostOnce), big.size());
}

TEST(MqttEncode, AcknowledgementsAndPing) {
  // With Success the acknowledgements use the short form: only the 2-byte big-endian packet id, no
  // reason code or properties.
  EXPECT_EQ(encoded(PubAck{0x1234, ReasonCode::Success}), (Bytes{0x40, 0x02, 0x12, 0x34}));
  EXPECT_EQ(encoded(PubRec{0x1234, ReasonCode::Success}), (Bytes{0x50, 0x02, 0x12, 0x34}));
  EXPECT_EQ(encoded(PubRel{0x1234, ReasonCode::Success}), (Bytes{0x62, 0x02, 0x12, 0x34}));  // PUBREL flags 0010
  EXPECT_EQ(encoded(PubComp{0x1234, ReasonCode::Success}), (Bytes{0x70, 0x02, 0x12, 0x34}));
  // A reason code other than Success is written, still without properties.
  EXPECT_EQ(encoded(PubComp{0x1234, ReasonCode::PacketIdentifierNotFound}), (Bytes{0x70, 0x03, 0x12, 0x34, 0x92}));
  EXPECT_EQ(encoded(PingReq{}), (Bytes{0xC0, 0x00}));
}

// ---------------------------------------------------------------------------------------
// Framing.

TEST(MqttFixedHeader, NeedsMoreBytesOrTellsTheSize) {
  constexpr std::size_t limit = 1 << 20;
  // nullopt means more bytes are needed, not an error: 0x80 sets the continuation bit, so a
  // further length byte must arrive.
  EXPECT_EQ(read_fixed_header(Bytes{}, limit), std::nullopt);
  EXPECT_EQ(read_fixed_header(Bytes{0x30}, limit), std::nullopt);
  EXPECT_EQ(read_fixed_header(Bytes{0x30, 0x80}, limit), std::nullopt);
  // The fields are first byte, header size and body size: a PINGRESP is 2 header bytes and no
  // body.
  EXPECT_EQ(read_fixed_header(Bytes{0xD0, 0x00}, limit), (FixedHeader{0xD0, 2, 0}));
  // 0xCC 0x01 decodes to 0x4C + 1 * 128 = 204 with 3 header bytes.
  EXPECT_EQ(read_fixed_header(Bytes{0x30, 0xCC, 0x01}, limit), (FixedHeader{0x30, 3, 204}));
  // A PUBLISH over the limit is framed all the same: the event loop skips it.
  EXPECT_EQ(read_fixed_header(Bytes{0x32, 0x80, 0x80, 0x40}, limit), (FixedHeader{0x32, 4, 1 << 20}));
}

TEST(MqttFixedHeader, APublishsHeaderSizeIsToldFromItsFirstBytes) {
  struct Case {
    const char* name;
    std::uint8_t first_byte;
    Bytes start;  // the first bytes of the body
    // An error string marks a malformed header, nullopt means more bytes are needed, and a number
    // is the header's full size.
    std::expected<std::optional<std::size_t>, std::string> size;
  } cases[] = {
      {"nothing yet", 0x30, {}, std::nullopt},
      {"topic length only", 0x30, {0x00, 0x01}, std::nullopt},
      {"topic, no property length yet", 0x30, {0x00, 0x01, 'a'}, std::nullopt},
      {"QoS 0, no properties", 0x30, {0x00, 0x01, 'a', 0x00, 'x', 'y'}, 4},
      {"QoS 1: a packet identifier, then an unfinished property length", 0x32, {0x00, 0x01, 'a', 0x00, 0x07, 0x80},
       std::nullopt},
      {"QoS 1 with a topic alias", 0x32, {0x00, 0x01, 'a', 0x00, 0x07, 0x03, 0x23, 0x00}, 9},
      {"a property length of 1 MiB", 0x30, {0x00, 0x00, 0x80, 0x80, 0x40}, 2 + 3 + (1 << 20)},
      {"QoS 3: nothing to read", 0x36, {}, 0},
      {"a property length of five bytes", 0x30, {0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x01},
       std::unexpected("malformed packet: property length longer than four bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For QoS 0 with no properties the size is 2 + 1 (topic) + 1 (property length) = 4. With QoS 1
    // and a topic alias it is 3 + 2 (packet id) + 1 + 3 (alias property) = 9.
    auto size = publish_header_size(c.first_byte, c.start);
    if (!c.size) {
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error().message(), c.size.error());
    } else {
      ASSERT_TRUE(size.has_value()) << size.error().message();
      EXPECT_EQ(*size, *c.size);
    }
  }
}

TEST(MqttFixedHeader, RejectsBadLengths) {
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {{0x90, 0xFF, 0xFF, 0xFF, 0x7F}, "packet too large: 268435460 bytes, limit 1048576 bytes"},
      {{0x90, 0x80, 0x80, 0x40}, "packet too large: 1048580 bytes, limit 1048576 bytes"},
      {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "malformed packet: remaining length longer than four bytes"},
      {{0x30, 0x80, 0x00}, "malformed packet: remaining length not in its shortest encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // The limit covers the whole packet, header included. 0xFF 0xFF 0xFF 0x7F is 268435455, and
    // with 5 header bytes that gives 268435460. 0x80 0x00 spells 0 in two bytes, so it is refused
    // as not the shortest encoding.
    auto header = read_fixed_header(c.bytes, 1 << 20);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message(), c.error);
  }
}

// ---------------------------------------------------------------------------------------
// Decoding.

std::expected<Incoming, Error> decode_whole(const Bytes& packet, TopicAliases& aliases) {
  // Frames with a 1 MiB limit, then requires the header to cover exactly these bytes. An
  // incomplete header (nullopt) or trailing extra bytes fail before decode sees the body.
  auto header = read_fixed_header(packet, 1 << 20);
  if (!header) return std::unexpected(header.error());
  if (!*header || (*header)->packet_size() != packet.size()) return std::unexpected(Error("test: not one whole packet"));
  // decode gets the first byte on its own, for type and flags, and a span of just the body.
  return decode((*header)->first_byte,
                std::span<const std::uint8_t>(packet).subspan((*header)->header_size, (*header)->body_size), aliases);
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  Incoming expected;
};

TEST(MqttDecode, ValidPackets) {
  // ConnAck keeps three properties, in this order: receive maximum, server keep alive and maximum
  // packet size. The connack cases show other properties read by their type (byte, four-byte
  // integer, variable integer, binary, string pair) and dropped.
  const DecodeCase cases[] = {
      {"connack", {0x20, 0x03, 0x00, 0x00, 0x00}, ConnAck{false, ReasonCode::Success}},
      {"connack refused", {0x20, 0x03, 0x00, 0x87, 0x00}, ConnAck{false, ReasonCode::NotAuthorized}},
      {"connack with properties",
       {0x20, 0x0D,
        0x01,              // session present
        0x00,              // Success
        0x0A,              // properties: 10 bytes
        0x21, 0x00, 0x0A,  // receive maximum 10
        0x13, 0x00, 0x05,  // server keep alive 5
        0x1F, 0x00, 0x01, 'x'},  // reason string "x": read and skipped
       ConnAck{true, ReasonCode::Success, {10, 5, std::nullopt}}},
      {"connack with every kind of property",
       {0x20, 0x25, 0x00, 0x00,
        0x22,                          // properties: 34 bytes
        0x24, 0x01,                    // maximum QoS 1 (byte)
        0x11, 0x00, 0x00, 0x00, 0x3C,  // session expiry 60 (four bytes)
        0x27, 0x00, 0x01, 0x00, 0x00,  // maximum packet size 65536
        0x0B, 0x80, 0x01,              // subscription identifier 128 (variable byte integer)
        0x16, 0x00, 0x02, 0xFF, 0x00,  // authentication data (binary, not UTF-8)
        0x26, 0x00, 0x01, 'k', 0x00, 0x02, 'v', 'w',  // user property k=vw
        0x26, 0x00, 0x01, 'k', 0x00, 0x00},           // user property again: allowed
       ConnAck{false, ReasonCode::Success, {std::nullopt, std::nullopt, 65536}}},
      {"publish qos 0", {0x30, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 'h', 'i'},
       Publish{"a/b", text("hi"), QoS::AtMostOnce, false, false, std::nullopt}},
      {"publish qos 2 retained dup",
       {0x3D, 0x0A, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x05, 0x00, 'h', 'i'},
       Publish{"a/b", text("hi"), QoS::ExactlyOnce, true, true, 5}},
      {"publish topic not utf-8, kept raw", {0x30, 0x05, 0x00, 0x02, 0xC3, 0x28, 0x00},
       Publish{"\xC3\x28", {}, QoS::AtMostOnce, false, false, std::nullopt}},
      {"suback", {0x90, 0x05, 0x00, 0x01, 0x00, 0x01, 0x87}, SubAck{1, {ReasonCode::GrantedQoS1, ReasonCode::NotAuthorized}}},
      {"suback every failure code",
       {0x90, 0x0E, 0x00, 0x02, 0x00, 0x00, 0x02, 0x80, 0x83, 0x87, 0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2},
       SubAck{2,
              {ReasonCode::Success, ReasonCode::GrantedQoS2, ReasonCode::Unspecified, ReasonCode::ImplementationSpecific,
               ReasonCode::NotAuthorized, ReasonCode::TopicFilterInvalid, ReasonCode::PkidInUse,
               ReasonCode::QuotaExceeded, ReasonCode::SharedSubscriptionsNotSupported,
               ReasonCode::SubscriptionIdNotSupported, ReasonCode::WildcardSubscriptionsNotSupported}}},
      {"unsuback", {0xB0, 0x04, 0x00, 0x03, 0x00, 0x11}, UnsubAck{3, {ReasonCode::NoSubscriptionExisted}}},
      {"puback short form", {0x40, 0x02, 0x00, 0x07}, PubAck{7, ReasonCode::Success}},
      {"puback with reason", {0x40, 0x03, 0x00, 0x07, 0x10}, PubAck{7, ReasonCode::NoMatchingSubscribers}},
      {"puback with reason and properties", {0x40, 0x04, 0x00, 0x07, 0x10, 0x00}, PubAck{7, ReasonCode::NoMatchingSubscribers}},
      {"pubrec", {0x50, 0x02, 0x00, 0x08}, PubRec{8, ReasonCode::Success}},
      {"pubrel", {0x62, 0x03, 0x00, 0x09, 0x92}, PubRel{9, ReasonCode::PacketIdentifierNotFound}},
      {"pubcomp", {0x70, 0x02, 0x00, 0x0A}, PubComp{10, ReasonCode::Success}},
      {"pingresp", {0xD0, 0x00}, PingResp{}},
      {"disconnect without reason", {0xE0, 0x00}, Disconnect{ReasonCode::Success}},
      {"disconnect", {0xE0, 0x02, 0x8B, 0x00}, Disconnect{ReasonCode::ServerShuttingDown}},
      {"auth", {0xF0, 0x01, 0x18}, Auth{ReasonCode::ContinueAuthentication}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TopicAliases per case keeps aliases from carrying over between cases.
    TopicAliases aliases;
    auto packet = decode_whole(c.bytes, aliases);
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(*packet, c.expected);
  }
}

TEST(MqttDecode, RejectsBadPackets) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"truncated connack", {0x20, 0x01, 0x00}, "malformed packet: CONNACK ends inside its reason code"},
      {"connack without properties", {0x20, 0x02, 0x00, 0x00}, "malformed packet: CONNACK ends inside its property length"},
      {"connack reason not for connack", {0x20, 0x03, 0x00, 0x01, 0x00},
       "malformed packet: invalid CONNACK reason code 0x01"},
      {"connack reserved flag", {0x20, 0x03, 0x02, 0x00, 0x00}, "malformed packet: reserved CONNACK flags set"},
      {"connack session present on refusal", {0x20, 0x03, 0x01, 0x87, 0x00},
       "protocol error: session present on a refused connection"},
      {"connack extra bytes", {0x20, 0x04, 0x00, 0x00, 0x00, 0xFF}, "malformed packet: extra bytes at the end of CONNACK"},
      {"property length beyond packet", {0x20, 0x03, 0x00, 0x00, 0x05},
       "malformed packet: property length beyond packet"},
      {"property length cut inside", {0x20, 0x03, 0x00, 0x00, 0x80},
       "malformed packet: CONNACK ends inside its property length"},
      {"property length not shortest", {0x20, 0x04, 0x00, 0x00, 0x80, 0x00},
       "malformed packet: property length not in its shortest encoding"},
      {"property length beyond four bytes", {0x20, 0x07, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x01},
       "malformed packet: property length longer than four bytes"},
      {"unknown property", {0x20, 0x05, 0x00, 0x00, 0x02, 0x7F, 0x00},
       "malformed packet: unknown property identifier 0x7F"},
      {"property twice", {0x20, 0x09, 0x00, 0x00, 0x06, 0x21, 0x00, 0x01, 0x21, 0x00, 0x01},
       "protocol error: property 0x21 given twice"},
      {"property cut short", {0x20, 0x05, 0x00, 0x00, 0x02, 0x21, 0x00},
       "malformed packet: CONNACK ends inside its property"},
      {"receive maximum 0", {0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}, "protocol error: receive maximum 0"},
      {"reason string not utf-8", {0x20, 0x08, 0x00, 0x00, 0x05, 0x1F, 0x00, 0x02, 0xC3, 0x28},
       "malformed packet: string property is not valid UTF-8"},
      {"user property with NUL", {0x20, 0x0A, 0x00, 0x00, 0x07, 0x26, 0x00, 0x01, 0x00, 0x00, 0x01, 'v'},
       "malformed packet: user property name is not valid UTF-8"},
      {"suback code not for suback", {0x90, 0x04, 0x00, 0x01, 0x00, 0x05},
       "malformed packet: invalid SUBACK reason code 0x05"},
      {"suback disconnect-only code", {0x90, 0x04, 0x00, 0x01, 0x00, 0x8E},
       "malformed packet: invalid SUBACK reason code 0x8E"},
      {"suback without codes", {0x90, 0x03, 0x00, 0x01, 0x00}, "malformed packet: SUBACK without reason codes"},
      {"suback packet id 0", {0x90, 0x04, 0x00, 0x00, 0x00, 0x00}, "malformed packet: packet identifier 0"},
      {"puback bad reason", {0x40, 0x03, 0x00, 0x07, 0x05}, "malformed packet: invalid PUBACK reason code 0x05"},
      {"pubrel wrong flags", {0x60, 0x02, 0x00, 0x07}, "malformed packet: invalid fixed header flags 0x00 on PUBREL"},
      {"pingresp with a body", {0xD0, 0x01, 0x00}, "malformed packet: extra bytes at the end of PINGRESP"},
      {"publish qos 3", {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, "malformed packet: PUBLISH with QoS 3"},
      {"publish dup on qos 0", {0x38, 0x04, 0x00, 0x01, 't', 0x00}, "malformed packet: DUP flag on a QoS 0 PUBLISH"},
      {"publish topic beyond packet", {0x30, 0x03, 0x00, 0x05, 't'}, "malformed packet: PUBLISH ends inside its topic name"},
      {"publish empty topic, no alias", {0x30, 0x03, 0x00, 0x00, 0x00},
       "protocol error: PUBLISH with an empty topic name and no topic alias"},
      {"publish unknown alias", {0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x02},
       "protocol error: unknown topic alias 2"},
      {"publish alias 0", {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x00},
       "protocol error: topic alias 0 out of range 1 to 256"},
      {"disconnect bad reason", {0xE0, 0x01, 0x01}, "malformed packet: invalid DISCONNECT reason code 0x01"},
      {"connect from server", {0x10, 0x00}, "protocol error: CONNECT packet from the server"},
      {"subscribe from server", {0x82, 0x00}, "protocol error: SUBSCRIBE packet from the server"},
      {"pingreq from server", {0xC0, 0x00}, "protocol error: PINGREQ packet from the server"},
      {"reserved type", {0x00, 0x00}, "malformed packet: reserved packet type 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopicAliases aliases;
    auto packet = decode_whole(c.bytes, aliases);
    // If decoding unexpectedly succeeds, the accepted packet is printed to show what got through.
    ASSERT_FALSE(packet.has_value()) << *packet;
    EXPECT_EQ(packet.error().message(), c.error);
  }
}

TEST(MqttDecode, TopicAliasesAreRememberedPerConnection) {
  // One TopicAliases lives across all the decodes below, as it would across one connection.
  TopicAliases aliases;
  // Topic "a/b" with alias 1: properties 0x23 0x00 0x01.
  auto first = decode_whole({0x30, 0x0B, 0x00, 0x03, 'a', '/', 'b', 0x03, 0x23, 0x00, 0x01, 'h', 'i'}, aliases);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(std::get<Publish>(*first).topic, "a/b");
  // Empty topic and alias 1: the remembered topic.
  auto second = decode_whole({0x30, 0x08, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01, 'h', 'o'}, aliases);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(std::get<Publish>(*second), (Publish{"a/b", text("ho"), QoS::AtMostOnce, false, false, std::nullopt}));
  // A new topic replaces the alias.
  ASSERT_TRUE(decode_whole({0x30, 0x09, 0x00, 0x01, 'c', 0x03, 0x23, 0x00, 0x01, 'h', 'i'}, aliases).has_value());
  auto third = decode_whole({0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}, aliases);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(std::get<Publish>(*third).topic, "c");
  // Beyond the table's bound.
  auto beyond = decode_whole({0x30, 0x07, 0x00, 0x01, 'c', 0x03, 0x23, 0x01, 0x01}, aliases);
  ASSERT_FALSE(beyond.has_value());
  // 0x01 0x01 read big-endian is alias 257, one past the upper bound of 256.
  EXPECT_EQ(beyond.error().message(), "protocol error: topic alias 257 out of range 1 to 256");
}

TEST(MqttDecode, EveryTruncationOfAValidPacketIsAnErrorNotACrash) {
  // A PUBLISH and a CONNACK full of properties, cut at every length.
  const Bytes packets[] = {
      {0x3B, 0x0A, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x07, 0x00, 'h', 'i'},
      {0x20, 0x25, 0x00, 0x00, 0x22, 0x24, 0x01, 0x11, 0x00, 0x00, 0x00, 0x3C, 0x27, 0x00, 0x01, 0x00,
       0x00, 0x0B, 0x80, 0x01, 0x16, 0x00, 0x02, 0xFF, 0x00, 0x26, 0x00, 0x01, 'k', 0x00, 0x02, 'v',
       'w', 0x26, 0x00, 0x01, 'k', 0x00, 0x00},
      {0x90, 0x05, 0x00, 0x01, 0x00, 0x01, 0x87},
  };
  for (const Bytes& packet : packets) {
    // Starting at 2 keeps the fixed header whole. The body is cut to size - 2 bytes and handed
    // straight to decode, with no framing, so decode alone must notice the shortfall.
    for (std::size_t size = 2; size < packet.size(); ++size) {
      std::span<const std::uint8_t> body(packet.data() + 2, size - 2);
      TopicAliases aliases;
      auto decoded = decode(packet[0], body, aliases);
      // The PUBLISH payload may legally be shorter; everything else must fail.
      if (packet[0] >> 4 == 3 && size >= 10) continue;
      if (packet[0] >> 4 == 9 && size == 6) continue;  // one reason code left: still a valid SUBACK
      EXPECT_FALSE(decoded.has_value()) << "cut at " << size;
    }
  }
}

// ---------------------------------------------------------------------------------------

TEST(MqttReasonCodes, Names) {
  struct Case {
    std::uint8_t code;
    const char* name;
  } cases[] = {
      {0x00, "Success"},
      {0x80, "Unspecified"},
      {0x83, "ImplementationSpecific"},
      {0x85, "ClientIdentifierNotValid"},
      {0x86, "BadUserNamePassword"},
      {0x87, "NotAuthorized"},
      {0x88, "ServerUnavailable"},
      {0x8F, "TopicFilterInvalid"},
      {0x91, "PkidInUse"},
      {0x97, "QuotaExceeded"},
      {0x9E, "SharedSubscriptionsNotSupported"},
      {0xA1, "SubscriptionIdNotSupported"},
      {0xA2, "WildcardSubscriptionsNotSupported"},
      {0x03, "Unknown"},
  };
  // A code without a name, such as 0x03, gives "Unknown".
  for (const Case& c : cases) EXPECT_STREQ(reason_code_name(ReasonCode{c.code}), c.name) << static_cast<int>(c.code);
}

TEST(MqttReasonCodes, EachPacketTakesTheCodesOfItsOwnList) {
  // Every byte in the reason code's place: decoded when the packet's list has it, a
  // malformed packet otherwise. The lists are the standard's, written out by hand.
  struct Case {
    const char* packet;
    Bytes before;  // the packet up to its reason code
    Bytes after;   // what follows it
    std::vector<std::uint8_t> valid;
  } cases[] = {
      {"CONNACK", {0x20, 0x03, 0x00}, {0x00},
       {0x00, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8C, 0x90, 0x95, 0x97, 0x99, 0x9A,
        0x9B, 0x9C, 0x9D, 0x9F}},
      {"PUBACK", {0x40, 0x03, 0x00, 0x01}, {}, {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99}},
      {"PUBREC", {0x50, 0x03, 0x00, 0x01}, {}, {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99}},
      {"PUBREL", {0x62, 0x03, 0x00, 0x01}, {}, {0x00, 0x92}},
      {"PUBCOMP", {0x70, 0x03, 0x00, 0x01}, {}, {0x00, 0x92}},
      {"SUBACK", {0x90, 0x04, 0x00, 0x01, 0x00}, {},
       {0x00, 0x01, 0x02, 0x80, 0x83, 0x87, 0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2}},
      {"UNSUBACK", {0xB0, 0x04, 0x00, 0x01, 0x00}, {}, {0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91}},
      {"DISCONNECT", {0xE0, 0x01}, {},
       {0x00, 0x04, 0x80, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x93, 0x94, 0x95, 0x96,
        0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2}},
      {"AUTH", {0xF0, 0x01}, {}, {0x00, 0x18, 0x19}},
  };
  for (const Case& c : cases) {
    // All 256 bytes are tried in the reason code's place, so a code missing from a packet's list
    // and a code wrongly accepted both fail.
    for (int code = 0; code < 256; ++code) {
      SCOPED_TRACE(std::string(c.packet) + " " + std::to_string(code));
      Bytes packet = c.before;
      packet.push_back(static_cast<std::uint8_t>(code));
      // CONNACK still needs a property length after its code, hence its trailing 0x00; the other
      // packets end at the code.
      packet.insert(packet.end(), c.after.begin(), c.after.end());
      TopicAliases aliases;
      auto decoded = decode_whole(packet, aliases);
      if (std::find(c.valid.begin(), c.valid.end(), code) != c.valid.end()) {
        EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
      } else {
        ASSERT_FALSE(decoded.has_value());
        // "0x" and two uppercase hex digits, matching the decoder's message; 8 chars hold "0xFF"
        // and the terminator.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", code);
        EXPECT_EQ(decoded.error().message(),
                  "malformed packet: invalid " + std::string(c.packet) + " reason code " + hex);
      }
    }
  }
}

TEST(MqttUtf8, AcceptsWellFormedTextWithoutNul) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"spBv1.0/g/NCMD/n", true},
      {"\xC3\xA9", true},               // é
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {std::string_view("a\0b", 3), false},  // U+0000
      {"\xC3\x28", false},              // bad continuation
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xE2\x82", false},              // cut short
      {"\xFF", false},
  };
  // PrintToString shows the bytes escaped, so a failing case stays readable.
  for (const Case& c : cases) EXPECT_EQ(is_utf8_without_nul(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
}

TEST(MqttPrint, PacketsPrintReadably) {
  // Reason codes by name; a code without one keeps its hex.
  EXPECT_EQ(printed(SubAck{1, {ReasonCode::Success, ReasonCode::NotAuthorized, ReasonCode{0x03}}}), "suback{id:1,[Success,NotAuthorized,0x03]}");
  EXPECT_EQ(printed(Incoming{ConnAck{false, ReasonCode::NotAuthorized}}), "connack{session_present:0,rc:NotAuthorized}");
  EXPECT_EQ(printed(ConnAck{true, ReasonCode::Success, {10, std::nullopt, std::nullopt}}),
            "connack{session_present:1,rc:Success}+properties{receive_maximum:10}");
  EXPECT_EQ(printed(PubAck{2, ReasonCode::NoMatchingSubscribers}), "puback{id:2,rc:NoMatchingSubscribers}");
  EXPECT_EQ(printed(PubRel{3, ReasonCode::PacketIdentifierNotFound}), "pubrel{id:3,rc:PacketIdentifierNotFound}");
  EXPECT_EQ(printed(Disconnect{ReasonCode::ServerShuttingDown}), "disconnect{rc:ServerShuttingDown}");
  EXPECT_EQ(printed(Disconnect{ReasonCode{0x7F}}), "disconnect{rc:0x7F}");
  // Topic and payload are each printed after their byte count. The quote and the control byte in
  // the payload are escaped as \x22 and \x01.
  EXPECT_EQ(printed(Publish{"a/b", text("x\"\x01"), QoS::AtLeastOnce, false, false, 3}),
            "publish{topic:3 bytes \"a/b\",qos:1,retain:0,dup:0,id:3,payload:3 bytes \"x\\x22\\x01\"}");
}

}  // namespace
}  // namespace radaz_ivozo::mqtt
