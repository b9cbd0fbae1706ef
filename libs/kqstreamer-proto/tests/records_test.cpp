/*
 * Tests for reading and writing the protocol records: the JSON names and labels of the
 * enumerations, which enumeration forms are accepted in a document and in a control message, the
 * object and array forms of records with the error text for each refused value, and the number
 * ranges. It also covers the paired-device store's document rules, how the writers differ from
 * each other, and the nesting limit. Each test parses its text with `doc` and hands the value to a
 * `read_*` function, or writes a record with a `to_json_*` function and compares the exact text.
 */
#include "kq/proto/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kq {
namespace {

using testing::HasSubstr;

// Parses a test text, recording a non-fatal failure with the parser's error when it is refused,
// and then returns a default `JsonValue`, so the reader under test still runs and the table row
// reports its own result.
JsonValue doc(std::string_view text) {
  Result<JsonValue> value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error_text());
  return value.ok() ? std::move(value).value() : JsonValue();
}

// The JSON name is the lower-case identifier and the label is the display text. Indices count from
// 0 in declaration order, so 2 is the last codec and 3 has none. `mic` is the fourth kind and has
// the value 3.
TEST(Enumerations, NamesIndicesAndLabels) {
  EXPECT_EQ(json_name(VideoCodec::hevc), "hevc");
  EXPECT_EQ(json_name(VideoCodec::h264), "h264");
  EXPECT_EQ(json_name(VideoCodec::av1), "av1");
  EXPECT_EQ(video_codec_label(VideoCodec::hevc), "H.265 (HEVC)");
  EXPECT_EQ(video_codec_label(VideoCodec::h264), "H.264 (AVC)");
  EXPECT_EQ(video_codec_label(VideoCodec::av1), "AV1");
  EXPECT_EQ(json_name(PeerRole::receiver), "receiver");
  EXPECT_EQ(json_name(ColorMode::hdr2100_pq), "hdr2100_pq");
  EXPECT_EQ(json_name(AudioChannelKind::device_exclude_app), "device_exclude_app");
  EXPECT_EQ(static_cast<int>(AudioChannelKind::mic), 3);
  EXPECT_EQ(video_codec_from_index(2), VideoCodec::av1);
  EXPECT_EQ(video_codec_from_index(3), std::nullopt);
  EXPECT_EQ(to_json_compact(video_codec_to_json(VideoCodec::h264)), "\"h264\"");
  // The writer escapes an embedded double quote, so a`"`b comes out as "a\"b" inside quotes.
  EXPECT_EQ(to_json_compact(json_string_value("a\"b")), "\"a\\\"b\"");
}

struct EnumCase {
  const char* text;
  bool in_document;  // read in a file or beacon
  // Only a message also accepts a single-member object whose value is an empty object.
  bool in_message;   // read inside a control message
};

// In both contexts a name is a bare string or an object with exactly one member, named after the
// variant, whose value is null. Surrounding white space is allowed. Case, labels, numbers, arrays,
// extra members and non-null values are refused.
TEST(Enumerations, AcceptedFormsByContext) {
  const EnumCase cases[] = {
      {"\"hevc\"", true, true},
      {" \t\"hevc\"\r\n", true, true},
      {"{\"hevc\": null}", true, true},
      {"{\"hevc\": {}}", false, true},
      {"\"HEVC\"", false, false},
      {"\"H.265 (HEVC)\"", false, false},
      {"\"h265\"", false, false},
      {"0", false, false},
      {"null", false, false},
      {"true", false, false},
      {"[\"hevc\"]", false, false},
      {"{}", false, false},
      {"{\"hevc\": null, \"x\": 1}", false, false},
      {"{\"hevc\": 0}", false, false},
      {"{\"hevc\": {\"a\": 1}}", false, false},
      {"{\"hevc\": []}", false, false},
      {"{\"HEVC\": null}", false, false},
      {"\"\\u0068evc\"", true, true},  // escapes are decoded before comparing
  };
  for (const EnumCase& c : cases) {
    JsonValue value = doc(c.text);
    EXPECT_EQ(read_video_codec(value, JsonContext::document).ok(), c.in_document) << c.text;
    Result<VideoCodec> in_message = read_video_codec(value, JsonContext::message);
    EXPECT_EQ(in_message.ok(), c.in_message) << c.text;
    // The variant is only compared when the read succeeds.
    if (in_message.ok()) {
      EXPECT_EQ(*in_message, VideoCodec::hevc);
    }
  }
}

// The error quotes the refused name in backticks and lists every accepted name in declaration
// order, so adding a variant changes this text.
TEST(Enumerations, UnknownNameErrorListsTheAcceptedNames) {
  Result<PeerRole> role = read_peer_role(doc("\"Both\""));
  ASSERT_FALSE(role.ok());
  EXPECT_THAT(role.error_text(), HasSubstr("`Both`"));
  EXPECT_THAT(role.error_text(), HasSubstr("`sender`, `receiver`, `both`"));
  EXPECT_EQ(*read_peer_role(doc("\"both\"")), PeerRole::both);
  EXPECT_EQ(*read_color_mode(doc("\"hdr2100_pq\"")), ColorMode::hdr2100_pq);
  EXPECT_EQ(*read_audio_channel_kind(doc("{\"mic\":null}")), AudioChannelKind::mic);
  Result<AudioChannelKind> kind = read_audio_channel_kind(doc("\"loopback\""));
  ASSERT_FALSE(kind.ok());
  EXPECT_THAT(kind.error_text(),
              HasSubstr("`app_include`, `device_loopback`, `device_exclude_app`, `mic`"));
}

// The field order here (id, name, kind, target, muted, gain) is also the position order of the
// array form.
const AudioChannelInfo kJuego{1, "Juego", AudioChannelKind::app_include, "cod.exe", false, 1.0f};

// Object members may come in any order, and unknown members are skipped even when repeated. `kind`
// may take its object form. An integer gain such as 1 is read as 1.0f, so all four texts give
// `kJuego`.
TEST(AudioChannelInfoReading, ObjectAndArrayFormsAgree) {
  const char* forms[] = {
      R"({"id":1,"name":"Juego","kind":"app_include","target":"cod.exe","muted":false,"gain":1.0})",
      R"({"gain":1,"muted":false,"target":"cod.exe","kind":"app_include","name":"Juego","id":1})",
      R"([1,"Juego","app_include","cod.exe",false,1])",
      R"({"id":1,"extra":[1,{"a":2}],"name":"Juego","kind":{"app_include":null},"target":"cod.exe","muted":false,"gain":1.0,"extra":null})",
  };
  for (const char* text : forms) {
    Result<AudioChannelInfo> channel = read_audio_channel_info(doc(text));
    ASSERT_TRUE(channel.ok()) << text << ": " << channel.error_text();
    EXPECT_EQ(*channel, kJuego) << text;
  }
}

struct RefusedCase {
  const char* text;
  // A substring that must occur in the error text, so the test does not depend on the whole
  // message.
  const char* message_part;  // what the error must name
};

// A missing or repeated known field is refused. The array form needs exactly six elements. `id`
// takes only integers in 0..65535, so 1.0 and 1e0 are refused. `gain` must be a number, `muted` a
// boolean, `name` a string and `kind` a lower-case name. A text that is neither an object nor an
// array gives "invalid type".
TEST(AudioChannelInfoReading, RefusedValuesNameTheFault) {
  const RefusedCase cases[] = {
      {R"({"id":1,"name":"J","kind":"mic","target":"","muted":false})", "missing field `gain`"},
      {R"({"name":"J","kind":"mic","target":"","muted":false})", "missing field `id`"},
      {R"({"id":1,"id":2,"name":"J","kind":"mic","target":"","muted":false,"gain":1})",
       "duplicate field `id`"},
      {R"([1,"J","mic","",false])", "invalid length 5, expected 6"},
      {R"([1,"J","mic","",false,1,0])", "invalid length 7, expected 6"},
      {R"([65536,"J","mic","",false,1])", "`id`"},
      {R"([-1,"J","mic","",false,1])", "`id`"},
      {R"([1.0,"J","mic","",false,1])", "`id`"},
      {R"([1e0,"J","mic","",false,1])", "`id`"},
      {R"([1,"J","mic","",false,"1.0"])", "`gain`"},
      {R"([1,"J","mic","",false,null])", "`gain`"},
      {R"([1,"J","mic","",false,true])", "`gain`"},
      {R"([1,"J","mic","",0,1])", "`muted`"},
      {R"([1,"J","mic","","false",1])", "`muted`"},
      {R"([1,null,"mic","",false,1])", "`name`"},
      {R"([1,"J","Mic","",false,1])", "`kind`"},
      {R"([1,"J",3,"",false,1])", "`kind`"},
      {R"("channel")", "invalid type"},
      {R"(null)", "invalid type"},
  };
  for (const RefusedCase& c : cases) {
    Result<AudioChannelInfo> channel = read_audio_channel_info(doc(c.text));
    ASSERT_FALSE(channel.ok()) << c.text;
    EXPECT_THAT(channel.error_text(), HasSubstr(c.message_part)) << c.text;
  }
}

TEST(AudioChannelInfoReading, NumberRanges) {
  auto gain_of = [](const char* number) {
    std::string text = std::string(R"([65535,"J","mic","",true,)") + number + "]";
    return read_audio_channel_info(doc(text));
  };
  EXPECT_EQ(gain_of("1")->id, 65535);
  EXPECT_EQ(gain_of("1.5")->gain, 1.5f);
  EXPECT_EQ(gain_of("2e-1")->gain, 0.2f);
  EXPECT_EQ(gain_of("-0.5")->gain, -0.5f);
  EXPECT_EQ(gain_of("0.800000011920929")->gain, 0.8f);
  EXPECT_EQ(gain_of("3.4028234e38")->gain, std::numeric_limits<float>::max());
  EXPECT_EQ(gain_of("1e-50")->gain, 0.0f);  // underflow rounds to zero
  // A gain beyond the float range would become infinity, which is written back as null and
  // makes the whole file or beacon unreadable: refused when read.
  EXPECT_FALSE(gain_of("1e39").ok());
  EXPECT_FALSE(gain_of("-1e39").ok());
  EXPECT_FALSE(gain_of("3.5e38").ok());
  // Beyond double precision the JSON reader itself refuses the text.
  EXPECT_FALSE(parse_json(R"([65535,"J","mic","",true,1e400])").ok());
}

// The writer keeps the declaration order of the fields. Floats are written in their shortest form
// (59.94), and a float zero is written 0.0. The full 64-bit maximum of `dropped_packets` survives
// the round trip. The array form is also accepted. `width` takes 4294967295 but not 4294967296.
TEST(StreamStatsReading, RoundTripAndRanges) {
  StreamStats stats{59.94f, 1920, 1080, 12.5f, 0.6f, 18446744073709551615ull, "H.265 (HEVC)",
                    true,   "DXGI", false, "192.168.1.20"};
  JsonValue written = to_json_value(stats);
  EXPECT_EQ(to_json_compact(written),
            R"({"fps":59.94,"width":1920,"height":1080,"bitrate_mbps":12.5,"rtt_ms":0.6,)"
            R"j("dropped_packets":18446744073709551615,"codec":"H.265 (HEVC)","hdr":true,)j"
            R"("capture_mode":"DXGI","privacy":false,"connected_peer":"192.168.1.20"})");
  Result<StreamStats> back = read_stream_stats(doc(to_json_compact(written)));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, stats);
  EXPECT_EQ(to_json_compact(to_json_value(StreamStats{})),
            R"({"fps":0.0,"width":0,"height":0,"bitrate_mbps":0.0,"rtt_ms":0.0,)"
            R"("dropped_packets":0,"codec":"","hdr":false,"capture_mode":"","privacy":false,)"
            R"("connected_peer":""})");
  // width is 32 bits wide.
  EXPECT_FALSE(read_stream_stats(doc(R"([0,4294967296,0,0,0,0,"",false,"",false,""])")).ok());
  EXPECT_TRUE(read_stream_stats(doc(R"([0,4294967295,0,0,0,0,"",false,"",false,""])")).ok());
}

// The store is a single object with one `devices` member, or the one-element array form. White
// space is allowed around it, unknown members are skipped, and a member without `devices`, a
// repeated member, a null value and any text after the document are refused, including a zero
// byte. Device entries may mix the two forms. `last_seen_unix` is an unsigned 64-bit integer, so
// one past its maximum, or 1.7e9 written as a float, is refused. Empty text is refused.
TEST(PairedStoreReading, DocumentRules) {
  struct Case {
    std::string_view text;
    bool ok;
    std::size_t devices;
  };
  const Case cases[] = {
      {R"({"devices":[]})", true, 0},
      {" \n{\"devices\":[]}\r\n\t ", true, 0},
      {R"([[]])", true, 0},
      {R"({"other":{"a":[1]},"devices":[]})", true, 0},
      {R"({})", false, 0},
      {R"({"devices":[],"devices":[]})", false, 0},
      {R"({"devices":[]} {})", false, 0},
      {R"({"devices":[]}x)", false, 0},
      {std::string_view("{\"devices\":[]}\0", 15), false, 0},
      {R"({"devices":null})", false, 0},
      {R"([])", false, 0},
      {R"({"devices":[{"device_id":"a","name":"b","ip":"1.2.3.4","token":"t","last_seen_unix":18446744073709551615},)"
       R"(["c","d","5.6.7.8","u",0]]})",
       true, 2},
      {R"({"devices":[["c","d","5.6.7.8","u",18446744073709551616]]})", false, 0},
      {R"({"devices":[["c","d","5.6.7.8","u",1.7e9]]})", false, 0},
      {R"({"devices":[["c","d","5.6.7.8",0]]})", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    Result<PairedStore> store = read_paired_store(c.text);
    EXPECT_EQ(store.ok(), c.ok) << c.text << (store.ok() ? "" : store.error_text());
    if (store.ok()) {
      EXPECT_EQ(store->devices.size(), c.devices) << c.text;
    }
  }
  // Index 11 is the two-device row of the table above, so reordering the table changes what this
  // reads.
  Result<PairedStore> two = read_paired_store(cases[11].text);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->devices[0].last_seen_unix, 18446744073709551615ull);
  // The array form of a device is device_id, name, ip, token, last_seen_unix.
  EXPECT_EQ(two->devices[1], (PairedDevice{"c", "d", "5.6.7.8", "u", 0}));
}

// The stray comma sits on the second line of the text, which the error reports as a line and
// column.
TEST(PairedStoreReading, SyntaxErrorsCarryPosition) {
  Result<PairedStore> store = read_paired_store("{\n  \"devices\": [,]\n}");
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error_text(), HasSubstr(" at line 2 column "));
}

// The two channel writers differ only in how they write the gain. The list writer gives 0.8f its
// shortest float text, while the other writes the float widened to double (0.800000011920929).
// Both escape quote, tab and backslash and pass other bytes through unchanged.
TEST(RecordWriting, ChannelFileFormAndWebForm) {
  std::vector<AudioChannelInfo> channels{
      kJuego,
      {2, "Voz \"chat\"\t\\ \xC3\xB1", AudioChannelKind::mic, "", true, 0.8f},
  };
  EXPECT_EQ(to_json_compact(audio_channel_list_to_json(channels)),
            R"([{"id":1,"name":"Juego","kind":"app_include","target":"cod.exe","muted":false,"gain":1.0},)"
            R"({"id":2,"name":"Voz \"chat\"\t\\ )"
            "\xC3\xB1"
            R"(","kind":"mic","target":"","muted":true,"gain":0.8}])");
  EXPECT_EQ(to_json_compact(audio_channels_to_json(channels)),
            R"([{"id":1,"name":"Juego","kind":"app_include","target":"cod.exe","muted":false,"gain":1.0},)"
            R"({"id":2,"name":"Voz \"chat\"\t\\ )"
            "\xC3\xB1"
            R"(","kind":"mic","target":"","muted":true,"gain":0.800000011920929}])");
  EXPECT_EQ(to_json_compact(audio_channels_to_json({})), "[]");
  // Written texts read back unchanged.
  Result<std::vector<AudioChannelInfo>> back =
      read_audio_channel_list(doc(to_json_pretty(audio_channel_list_to_json(channels))));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, channels);
}

// Both writers turn an infinite gain into null. Reading it back is refused because `gain` must be
// a number, as the range test above relies on.
TEST(RecordWriting, NonFiniteGainIsWrittenNullAndRefusedBack) {
  std::vector<AudioChannelInfo> channels{kJuego};
  channels[0].gain = std::numeric_limits<float>::infinity();
  std::string text = to_json_compact(audio_channel_list_to_json(channels));
  EXPECT_THAT(text, HasSubstr("\"gain\":null"));
  EXPECT_FALSE(read_audio_channel_list(doc(text)).ok());
  EXPECT_THAT(to_json_compact(audio_channels_to_json(channels)), HasSubstr("\"gain\":null"));
}

// The display form drops `token` from every device, and the file form keeps it. The pretty writer
// indents by two spaces per level, and an empty store writes an empty `devices` array.
TEST(RecordWriting, PairedDevicesForDisplayNeverCarryTheToken) {
  PairedStore store{{{"0011223344556677", "PC Juego", "192.168.1.10", std::string(48, 'a'), 1700000000},
                     {"obs", "OBS", "10.0.0.2", "token-text", 0}}};
  std::string shown = to_json_compact(paired_devices_to_json(store.devices));
  EXPECT_EQ(shown,
            R"([{"device_id":"0011223344556677","name":"PC Juego","ip":"192.168.1.10","last_seen_unix":1700000000},)"
            R"({"device_id":"obs","name":"OBS","ip":"10.0.0.2","last_seen_unix":0}])");
  EXPECT_THAT(shown, testing::Not(HasSubstr("token")));
  // The file form keeps it, pretty-printed with the devices nested.
  std::string file = to_json_pretty(to_json_value(store));
  EXPECT_THAT(file, HasSubstr("{\n  \"devices\": [\n    {\n      \"device_id\": \"0011223344556677\",\n"));
  Result<PairedStore> back = read_paired_store(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, store);
  EXPECT_EQ(to_json_pretty(to_json_value(PairedStore{})), "{\n  \"devices\": []\n}");
}

// The outer object is the first level and each added bracket one more. `store_with_depth(3)` gives
// {"devices":[],"x":[[]]}, three levels in all.
TEST(RecordReading, NestingLimitCountsFromTheDocument) {
  // A skipped member may hold a nest; 127 levels in all are read, 128 refused.
  auto store_with_depth = [](int levels) {
    std::string text = "{\"devices\":[],\"x\":";
    for (int i = 0; i < levels - 1; ++i) text += '[';
    for (int i = 0; i < levels - 1; ++i) text += ']';
    return text + "}";
  };
  EXPECT_TRUE(read_paired_store(store_with_depth(127)).ok());
  EXPECT_FALSE(read_paired_store(store_with_depth(128)).ok());
}

}  // namespace
}  // namespace kq
