/*
 * Tests the control channel, where each ControlMsg is written to a stream as a 4-byte big-endian
 * length followed by its JSON body and read back through read_control_msg. FakeStream takes the
 * socket's place: it records sent bytes and send call sizes, feeds input, and injects errors or
 * short transfers through its fields. The framing tests check golden bytes, piecewise transfer,
 * the kMaxControlBody limit and stream failures. The reading tests pass bodies straight to
 * control_msg_from_json and check the accepted value or part of the error text. The writing tests
 * check escaping and non-finite gains.
 */
#include "kq/proto/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "fake_stream.h"

namespace kq {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

using testing_support::FakeStream;

// Builds a frame like the writer's: the body length as four big-endian bytes, high byte first,
// then the body. A 27-byte body gets the header 00 00 00 1B.
std::string frame(std::string_view body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

TEST(ControlFraming, RequestKeyframeGoldenBytes) {
  FakeStream stream;
  ASSERT_TRUE(write_control_msg(stream, ControlMsg::RequestKeyframe{}).ok());
  // 0x1B is 27, the byte count of {"type":"request_keyframe"}.
  const std::string expected = std::string("\x00\x00\x00\x1B", 4) + R"({"type":"request_keyframe"})";
  EXPECT_EQ(stream.sent, expected);
  EXPECT_EQ(stream.send_calls, (std::vector<std::size_t>{4, 27}));  // length, then body
  // A ping with ts_us 0 shows the compact form: type first, then the variant's own fields.
  EXPECT_EQ(control_msg_to_json(ControlMsg::Ping{0}), R"({"type":"ping","ts_us":0})");
}

// One value of each of the 13 variants, with edge cases: a ping at the uint64 maximum, quotes and
// non-ASCII text in strings, an HDR stream config and a failed auth result.
std::vector<ControlMsg> one_of_each() {
  std::vector<AudioChannelInfo> channels{
      {1, "Juego", AudioChannelKind::app_include, "cod.exe", false, 1.0f},
      {7, "Mic \"USB\"", AudioChannelKind::mic, "", true, 0.8f}};
  return {
      ControlMsg::Hello{"0011223344556677", "PC de Juego", "windows", PeerRole::both, "0.1.23"},
      ControlMsg::PairChallenge{"a1b2c3d4e5f6a7b8c9d0e1f2"},
      ControlMsg::PairRequest{"8899aabbccddeeff", "OBS", std::string(64, 'c')},
      ControlMsg::PairResponse{true, std::string(48, 'e'), ""},
      ControlMsg::Auth{"obs-1234", std::string(48, 'e'), 47922, 47923},
      ControlMsg::AuthResult{false, "token inválido"},
      ControlMsg::ChannelList{channels},
      ControlMsg::StreamConfig{VideoCodec::av1, 3840, 2160, 120, ColorMode::hdr2100_pq, true},
      ControlMsg::RequestKeyframe{},
      ControlMsg::ReturnAudioToggle{true, 47923},
      ControlMsg::Ping{std::numeric_limits<std::uint64_t>::max()},
      ControlMsg::Pong{5},
      ControlMsg::Stats{{59.94f, 1920, 1080, 25.0f, 0.6f, 3, "AV1", false, "WGC", true, "10.0.0.2"}},
  };
}

TEST(ControlFraming, EveryMessageReadsBackThroughSplitSendsAndReceives) {
  std::vector<ControlMsg> messages = one_of_each();
  ASSERT_EQ(messages.size(), 13u);
  FakeStream stream;
  // As the test name says, sends and receives move in small pieces, so the writer and reader must
  // keep looping until each whole frame has passed.
  stream.send_piece = 3;
  for (const ControlMsg& m : messages) ASSERT_TRUE(write_control_msg(stream, m).ok());
  stream.input = stream.sent;
  stream.receive_piece = 1;
  for (const ControlMsg& m : messages) {
    Result<ControlMsg> back = read_control_msg(stream);
    ASSERT_TRUE(back.ok()) << m.type_name() << ": " << back.error_text();
    EXPECT_EQ(*back, m) << m.type_name();
  }
  // With the input used up, the next read fails on the missing length header, with the same text
  // as any other short read.
  Result<ControlMsg> after = read_control_msg(stream);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error_text(), "failed to fill whole buffer");
}

TEST(ControlFraming, LengthLimits) {
  // A body of exactly 1 MiB is read (a valid message padded with white space).
  std::string body = R"({"type":"ping","ts_us":5})";
  // kMaxControlBody is 1 MiB, or 1048576 bytes. The padding brings the body to exactly that size,
  // and receive_piece of 70000 spreads it over many receives.
  body.resize(kMaxControlBody, ' ');
  FakeStream full;
  full.input = frame(body);
  full.receive_piece = 70000;
  Result<ControlMsg> read = read_control_msg(full);
  ASSERT_TRUE(read.ok()) << read.error_text();
  EXPECT_EQ(*read, ControlMsg(ControlMsg::Ping{5}));

  // One byte more, or none, is refused before any body byte is read.
  for (std::string head : {std::string("\x00\x10\x00\x01", 4), std::string("\x00\x00\x00\x00", 4)}) {
    FakeStream stream;
    stream.input = head + body;
    Result<ControlMsg> refused = read_control_msg(stream);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "mensaje de control fuera de rango");
    EXPECT_EQ(stream.at, 4u);
  }

  // A peer that sends JSON without the length: "{\"ty" is far above the limit.
  FakeStream bare;
  // Read as a length, '{' (0x7B) in the high byte alone already gives more than 0x7B000000.
  bare.input = R"({"type":"ping","ts_us":5})";
  Result<ControlMsg> refused = read_control_msg(bare);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "mensaje de control fuera de rango");
}

TEST(ControlFraming, HugeAnnouncedLengthTakesNoMemoryUntilTheBytesCome) {
  // 1 MiB announced, 10 bytes sent, then the end: the read fails without waiting for more.
  FakeStream stream;
  // 0x00100000 is exactly the limit, so the header passes and only the short body makes the read
  // fail.
  stream.input = std::string("\x00\x10\x00\x00", 4) + "0123456789";
  Result<ControlMsg> r = read_control_msg(stream);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "failed to fill whole buffer");
}

TEST(ControlFraming, StreamEndsAndErrors) {
  struct Case {
    std::string input;
    std::optional<std::string> receive_error;
    const char* expected;
  };
  // A short header, no input, and a frame cut to 12 bytes (header plus 8 body bytes) all give the
  // short-read text. When receive_error is set, that text comes back unchanged instead.
  const Case cases[] = {
      {std::string("\x00\x00", 2), std::nullopt, "failed to fill whole buffer"},
      {"", std::nullopt, "failed to fill whole buffer"},
      {frame(R"({"type":"ping","ts_us":5})").substr(0, 12), std::nullopt,
       "failed to fill whole buffer"},
      {std::string("\x00\x00", 2), std::string("Connection timed out (os error 110)"),
       "Connection timed out (os error 110)"},
      {frame(R"({"type":"ping","ts_us":5})").substr(0, 12), std::string("reset"), "reset"},
  };
  for (const Case& c : cases) {
    FakeStream stream;
    stream.input = c.input;
    stream.receive_error = c.receive_error;
    Result<ControlMsg> r = read_control_msg(stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), c.expected);
  }
}

TEST(ControlFraming, SendFailures) {
  FakeStream zero;
  zero.accept_total = 10;  // length and 6 body bytes go, then sends take nothing
  Status s = write_control_msg(zero, ControlMsg::RequestKeyframe{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error_text(), "failed to write whole buffer");
  EXPECT_EQ(zero.sent.size(), 10u);

  FakeStream broken;
  broken.send_error = "Broken pipe (os error 32)";
  s = write_control_msg(broken, ControlMsg::Ping{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error_text(), "Broken pipe (os error 32)");
  EXPECT_EQ(broken.send_calls.size(), 1u);  // no retry
}

TEST(ControlFraming, OverlongMessageIsWrittenButRefusedByTheReader) {
  ControlMsg::ChannelList list;
  // 12000 channels with 80-byte names give 960000 bytes of names alone, and the other fields push
  // the body past 1048576. The writer still sends it; only the reader's length check refuses it.
  for (int i = 0; i < 12000; ++i) {
    list.channels.push_back({static_cast<std::uint16_t>(i), std::string(80, 'x'),
                             AudioChannelKind::device_loopback, "", false, 1.0f});
  }
  FakeStream stream;
  ASSERT_TRUE(write_control_msg(stream, list).ok());
  ASSERT_GT(stream.sent.size(), 4u + kMaxControlBody);
  stream.input = stream.sent;
  Result<ControlMsg> r = read_control_msg(stream);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "mensaje de control fuera de rango");
}

// One body for control_msg_from_json, with either the message it must give or part of the refusal
// text.
struct BodyCase {
  std::string_view body;
  std::optional<ControlMsg> expected;  // nothing: refused
  const char* error_part = "";         // for refusals: a part of the message
};

TEST(ControlMessageReading, AcceptedAndRefusedBodies) {
  using M = ControlMsg;
  const ControlMsg ping5 = M::Ping{5};
  const BodyCase cases[] = {
      {R"({"type":"ping","ts_us":5})", ping5},
      {R"({"ts_us":5,"type":"ping"})", ping5},
      {R"(["ping",5])", ping5},
      {" \t\r\n{\"type\":\"ping\",\"ts_us\":5}\r\n", ping5},
      {R"({"type":"ping","extra":{"a":[1,{"b":null}]},"ts_us":5})", ping5},
      {R"({"type":"ping","ts_us":5,"ts":"x","ts":"y"})", ping5},
      {R"({"type":"\u0070ing","\u0074s_us":5})", ping5},
      {std::string_view("{\"type\":\"ping\",\"ts_us\":5}\0", 26), std::nullopt, "trailing"},
      {R"({"type":"ping","ts_us":5}{})", std::nullopt, "trailing"},
      {R"(["ping"])", std::nullopt, "invalid length 0, expected 1"},
      {R"(["ping",5,6])", std::nullopt, "invalid length 2, expected 1"},
      {R"({"type":"ping"})", std::nullopt, "missing field `ts_us`"},
      {R"({"type":"ping","ts_us":5,"ts_us":5})", std::nullopt, "duplicate field `ts_us`"},
      {R"({"type":"ping","ts_us":18446744073709551615})", M::Ping{18446744073709551615ull}},
      {R"({"type":"ping","ts_us":18446744073709551616})", std::nullopt, "`ts_us`"},
      {R"({"type":"ping","ts_us":-1})", std::nullopt, "`ts_us`"},
      {R"({"type":"ping","ts_us":null})", std::nullopt, "`ts_us`"},
      {R"({"type":"request_keyframe","extra":[1,2]})", M::RequestKeyframe{}},
      {R"(["request_keyframe"])", M::RequestKeyframe{}},
      {R"(["request_keyframe",1])", std::nullopt, "invalid length 1, expected 0"},
      {R"({"type":"Ping","ts_us":5})", std::nullopt, "unknown variant `Ping`, expected one of `hello`"},
      {R"({"type":"bye"})", std::nullopt, "`return_audio_toggle`, `ping`, `pong`, `stats`"},
      {R"({"type":11})", std::nullopt, "invalid type: integer `11`"},
      {R"({"type":"ping","type":"ping","ts_us":5})", std::nullopt, "duplicate field `type`"},
      {R"({})", std::nullopt, "missing field `type`"},
      {R"([])", std::nullopt, "missing field `type`"},
      {R"("ping")", std::nullopt, "invalid type"},
      {R"(5)", std::nullopt, "invalid type"},
      {"", std::nullopt, "EOF"},
      {"  ", std::nullopt, "EOF"},
      {R"({"type":"auth_result","ok":false})", std::nullopt, "missing field `error`"},
      {R"({"type":"auth_result","ok":false,"error":null})", std::nullopt, "`error`"},
      {R"({"type":"auth_result","ok":true,"error":""})", M::AuthResult{true, ""}},
      {R"({"type":"pair_response","ok":1,"token":"","error":""})", std::nullopt, "`ok`"},
      {R"({"type":"return_audio_toggle","enabled":true,"listen_port":65535})",
       M::ReturnAudioToggle{true, 65535}},
      {R"({"type":"return_audio_toggle","enabled":true,"listen_port":65536})", std::nullopt,
       "`listen_port`"},
      {R"({"type":"return_audio_toggle","enabled":true,"listen_port":-1})", std::nullopt,
       "`listen_port`"},
      {R"({"type":"return_audio_toggle","enabled":true,"listen_port":47923.0})", std::nullopt,
       "`listen_port`"},
      {R"({"type":"return_audio_toggle","enabled":true,"listen_port":1e3})", std::nullopt,
       "`listen_port`"},
      // Inside a message an enumeration may also be written {"name": {}}.
      {R"({"type":"stream_config","codec":{"hevc":{}},"width":1,"height":2,"fps":3,"color":{"sdr709":null},"privacy":false})",
       M::StreamConfig{VideoCodec::hevc, 1, 2, 3, ColorMode::sdr709, false}},
      {R"(["stream_config","HEVC",1,2,3,"sdr709",false])", std::nullopt, "`codec`"},
      {R"(["hello","id","n","linux",{"receiver":{}},"0.1.23"])",
       M::Hello{"id", "n", "linux", PeerRole::receiver, "0.1.23"}},
      {R"(["channel_list",[{"id":1,"name":"a","kind":{"mic":{}},"target":"","muted":false,"gain":2},[2,"b","mic","",true,0.5]]])",
       M::ChannelList{{{1, "a", AudioChannelKind::mic, "", false, 2.0f},
                       {2, "b", AudioChannelKind::mic, "", true, 0.5f}}}},
      {R"(["channel_list",[[2,"b","mic","",true,1e39]]])", std::nullopt, "`gain`"},
  };
  for (const BodyCase& c : cases) {
    Result<ControlMsg> r = control_msg_from_json(c.body);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error_text();
      EXPECT_EQ(*r, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_THAT(r.error_text(), HasSubstr(c.error_part)) << c.body;
    }
  }
}

TEST(ControlMessageReading, ErrorPositions) {
  // Syntax, "type" and trailing-data errors end with the position; field errors do not.
  struct Case {
    const char* body;
    const char* suffix;  // empty: no position at all
  };
  const Case cases[] = {
      {"{\"type\":\"bye\"}", " at line 1 column 13"},
      {"{\n  \"ts_us\": 5\n}", " at line 3 column 1"},
      {"{\"type\":\"ping\",\"type\":\"pong\",\"ts_us\":1}", " at line 1 column 28"},
      {"{\"type\":\"ping\",\"ts_us\":5} x", " at line 1 column 27"},
      {"{\"type\":\"ping\",\"ts_us\":}", " at line 1 column 24"},
      {"{\"type\":\"ping\",\"ts_us\":\"5\"}", ""},
      {"[\"ping\"]", ""},
  };
  for (const Case& c : cases) {
    Result<ControlMsg> r = control_msg_from_json(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    if (*c.suffix) {
      EXPECT_THAT(r.error_text(), EndsWith(c.suffix)) << c.body;
    } else {
      EXPECT_THAT(r.error_text(), Not(HasSubstr(" at line "))) << c.body;
    }
  }
}

TEST(ControlMessageReading, NestingOf127LevelsIsReadAnd128Refused) {
  // levels counts the outer object too: the object is one level and levels - 1 nested arrays make
  // up the rest, so 127 gives 126 brackets each way.
  auto body_with_depth = [](int levels) {
    std::string text = R"({"type":"request_keyframe","x":)";
    for (int i = 0; i < levels - 1; ++i) text += '[';
    for (int i = 0; i < levels - 1; ++i) text += ']';
    return text + "}";
  };
  EXPECT_TRUE(control_msg_from_json(body_with_depth(127)).ok());
  EXPECT_FALSE(control_msg_from_json(body_with_depth(128)).ok());
}

TEST(ControlMessageWriting, TextsAreEscapedAndReadBackUnchanged) {
  ControlMsg hello = ControlMsg::Hello{"id", "Sala \"2\"\\\n\x01 \xC3\xA1rbol/\xE2\x82\xAC",
                                       "windows", PeerRole::sender, "0.1.23"};
  std::string text = control_msg_to_json(hello);
  EXPECT_EQ(text,
            "{\"type\":\"hello\",\"device_id\":\"id\",\"name\":\"Sala \\\"2\\\"\\\\\\n\\u0001 "
            "\xC3\xA1rbol/\xE2\x82\xAC\",\"os\":\"windows\",\"role\":\"sender\",\"version\":\"0.1.23\"}");
  Result<ControlMsg> back = control_msg_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, hello);
}

TEST(ControlMessageWriting, NonFiniteGainMakesTheChannelListUnreadable) {
  // NaN is written as null, and the reader refuses null for gain, so the whole message fails to
  // read.
  ControlMsg list = ControlMsg::ChannelList{
      {{1, "a", AudioChannelKind::mic, "", false, std::numeric_limits<float>::quiet_NaN()}}};
  std::string text = control_msg_to_json(list);
  EXPECT_THAT(text, HasSubstr("\"gain\":null"));
  EXPECT_FALSE(control_msg_from_json(text).ok());
}

}  // namespace
}  // namespace kq
