/*
 * Checks DiscoveryBeacon's JSON form through beacon_to_json and beacon_from_json. sample()
 * supplies one beacon with text that stresses escaping, plus two channels. The tests compare the
 * beacon's exact written text and read back both the object form and a positional array form. They
 * also list datagrams that must be refused or accepted, each with part of the expected error.
 */
#include "kq/proto/beacon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace kq {
namespace {

using testing::HasSubstr;

// name holds a quote, a newline and non-ASCII bytes, so escaping and pass-through both show in the
// written text. proto is left at its default, which the expected text shows as 1.
DiscoveryBeacon sample() {
  DiscoveryBeacon b;
  b.device_id = "0011223344556677";
  b.name = "PC \"Juego\"\n\xC3\xB1";
  b.os = "windows";
  b.role = PeerRole::sender;
  b.ip = "192.168.1.20";
  b.control_port = 47921;
  b.media_port = 47922;
  b.return_port = 47923;
  b.codecs = {VideoCodec::hevc, VideoCodec::h264, VideoCodec::av1};
  b.hdr_capable = true;
  b.streaming = false;
  b.privacy = true;
  b.channels = {{1, "Juego", AudioChannelKind::app_include, "cod.exe", false, 1.0f},
                {2, "Voz", AudioChannelKind::mic, "", true, 0.8f}};
  b.version = "0.1.23";
  return b;
}

TEST(Beacon, WrittenFormIsCompactInFieldOrder) {
  EXPECT_EQ(beacon_to_json(sample()),
            R"({"proto":1,"device_id":"0011223344556677","name":"PC \"Juego\"\n)"
            "\xC3\xB1"
            R"(","os":"windows","role":"sender","ip":"192.168.1.20","control_port":47921,)"
            R"("media_port":47922,"return_port":47923,"codecs":["hevc","h264","av1"],)"
            R"("hdr_capable":true,"streaming":false,"privacy":true,"channels":[)"
            R"({"id":1,"name":"Juego","kind":"app_include","target":"cod.exe","muted":false,"gain":1.0},)"
            R"({"id":2,"name":"Voz","kind":"mic","target":"","muted":true,"gain":0.8}],)"
            R"("version":"0.1.23"})");
  // With both lists emptied, the writer still emits [] for each, and reading gives back a beacon
  // equal field for field.
  DiscoveryBeacon empty = sample();
  empty.codecs.clear();
  empty.channels.clear();
  std::string text = beacon_to_json(empty);
  EXPECT_THAT(text, HasSubstr(R"("codecs":[],)"));
  EXPECT_THAT(text, HasSubstr(R"("channels":[],)"));
  Result<DiscoveryBeacon> back = beacon_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, empty);
}

TEST(Beacon, ReadsBackObjectAndArrayForms) {
  DiscoveryBeacon b = sample();
  Result<DiscoveryBeacon> back = beacon_from_json(beacon_to_json(b));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, b);

  // Positional form with 15 elements in written field order. A leading space and trailing CRLF are
  // allowed, role may be {"both":null}, and codecs may repeat. A channel may be an array or an
  // object with fields in any order, and its integer gain 2 reads as 2.0f.
  const char* array_form =
      R"( [2,"id","n","linux",{"both":null},"",1,2,3,["hevc","hevc",{"h264":null}],false,true,false,)"
      R"([[5,"a","device_loopback","",false,1],{"gain":2,"muted":true,"target":"x","kind":"mic","name":"b","id":6}],"9"])"
      "\r\n";
  Result<DiscoveryBeacon> read = beacon_from_json(array_form);
  ASSERT_TRUE(read.ok()) << read.error_text();
  EXPECT_EQ(read->proto, 2);
  EXPECT_EQ(read->role, PeerRole::both);
  EXPECT_EQ(read->codecs, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::hevc, VideoCodec::h264}));
  ASSERT_EQ(read->channels.size(), 2u);
  EXPECT_EQ(read->channels[1], (AudioChannelInfo{6, "b", AudioChannelKind::mic, "x", true, 2.0f}));
  EXPECT_EQ(read->version, "9");
}

// Replaces the first occurrence of `from` in the sample beacon's text.
std::string edited(std::string_view from, std::string_view to) {
  std::string text = beacon_to_json(sample());
  std::size_t at = text.find(from);
  // A missing pattern is reported here. replace then gets npos as its position and throws
  // std::out_of_range, which ends the test.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Beacon, RefusedDatagrams) {
  struct Case {
    std::string datagram;
    const char* error_part;
  };
  // {"hevc":{}} and {"sender":{}} are refused, while {"hevc":null} is accepted in the next test.
  // Names are case sensitive. Ports must be whole numbers from 0 to 65535, so 70000, -1 and
  // 47921.0 fail. 1e39 overflows a float gain. Arrays of 14 or 16 elements are refused, with the
  // expected count of 15 in the error.
  const Case cases[] = {
      {edited(R"("hevc","h264")", R"("HEVC","h264")"), "`HEVC`"},
      {edited(R"("hevc","h264")", R"("h265","h264")"), "`hevc`, `h264`, `av1`"},
      {edited(R"("hevc","h264")", R"({"hevc":{}},"h264")"), "codecs"},
      {edited(R"(,"version":"0.1.23")", ""), "missing field `version`"},
      {edited(R"("proto":1,)", ""), "missing field `proto`"},
      {edited(R"("ip":"192.168.1.20",)", R"("ip":"192.168.1.20","ip":"",)"), "duplicate field `ip`"},
      {edited("47921", "70000"), "`control_port`"},
      {edited("47921", "-1"), "`control_port`"},
      {edited("47921", "47921.0"), "`control_port`"},
      {edited(R"("role":"sender")", R"("role":"Sender")"), "`role`"},
      {edited(R"("role":"sender")", R"("role":{"sender":{}})"), "`role`"},
      {edited(R"("gain":0.8)", R"("gain":null)"), "`gain`"},
      {edited(R"("gain":0.8)", R"("gain":1e39)"), "`gain`"},
      {edited(R"("kind":"mic")", R"("kind":"Mic")"), "`kind`"},
      {edited(R"("streaming":false)", R"("streaming":null)"), "`streaming`"},
      {beacon_to_json(sample()) + std::string(1, '\0'), "trailing"},
      {beacon_to_json(sample()) + "{}", "trailing"},
      {"", "EOF"},
      {" \n ", "EOF"},
      {"KQO1{}", ""},
      {R"([1,"id","n","linux","both","",1,2,3,[],false,true,false,[]])", "invalid length 14, expected 15"},
      {R"([1,"id","n","linux","both","",1,2,3,[],false,true,false,[],"v","x"])",
       "invalid length 16, expected 15"},
  };
  // An empty error_part, as in the prefixed-datagram case, matches any text, so that case only
  // checks the refusal.
  for (const Case& c : cases) {
    Result<DiscoveryBeacon> r = beacon_from_json(c.datagram);
    ASSERT_FALSE(r.ok()) << c.datagram;
    EXPECT_THAT(r.error_text(), HasSubstr(c.error_part)) << c.datagram;
  }
}

TEST(Beacon, AcceptedVariations) {
  // Unknown fields with nested content are skipped, surrounding white space is ignored, and the
  // {"name":null} forms read as the plain names. Each variation gives back sample() exactly.
  const std::string variations[] = {
      edited(R"("proto":1,)", R"("extra":{"a":[1,2,{"b":null}]},"proto":1,)"),
      " \t" + beacon_to_json(sample()) + "\r\n ",
      edited(R"("hevc","h264")", R"({"hevc":null},"h264")"),
      edited(R"("role":"sender")", R"("role":{"sender":null})"),
  };
  for (const std::string& text : variations) {
    Result<DiscoveryBeacon> r = beacon_from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error_text();
    EXPECT_EQ(*r, sample()) << text;
  }
}

TEST(Beacon, NonFiniteGainIsWrittenNullAndTheBeaconRefused) {
  DiscoveryBeacon b = sample();
  // A non-finite gain is written as null, and null is refused for gain, so such a beacon does not
  // survive a round trip.
  b.channels[0].gain = -std::numeric_limits<float>::infinity();
  std::string text = beacon_to_json(b);
  EXPECT_THAT(text, HasSubstr(R"("gain":null)"));
  EXPECT_FALSE(beacon_from_json(text).ok());
}

}  // namespace
}  // namespace kq
