#include "kq/proto/obs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace kq {
namespace {

using testing::HasSubstr;

ObsRemoteStats sample_stats() {
  return {"", true, false, 59.94f, 4.2f, 30, 3000, 1.0f, 2, 18000, 0.0f, 6000.5f, 0.25f, 0};
}

TEST(ObsRemoteStats, DatagramBytes) {
  EXPECT_EQ(obs_remote_stats_datagram(sample_stats()),
            R"(KQO1{"peer_ip":"","streaming":true,"recording":false,"fps":59.94,)"
            R"("avg_frame_ms":4.2,"dropped_frames":30,"total_stream_frames":3000,)"
            R"("dropped_pct":1.0,"lagged_frames":2,"total_render_frames":18000,)"
            R"("lagged_pct":0.0,"bitrate_kbps":6000.5,"congestion":0.25,"updated_ms_ago":0})");
}

TEST(ObsRemoteStats, WebFormWidensFloats) {
  ObsRemoteStats stats = sample_stats();
  stats.peer_ip = "192.168.1.30";
  stats.updated_ms_ago = 6000;
  stats.congestion = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(to_json_compact(obs_remote_stats_to_json(stats)),
            R"({"peer_ip":"192.168.1.30","streaming":true,"recording":false,)"
            R"("fps":59.939998626708984,"avg_frame_ms":4.199999809265137,"dropped_frames":30,)"
            R"("total_stream_frames":3000,"dropped_pct":1.0,"lagged_frames":2,)"
            R"("total_render_frames":18000,"lagged_pct":0.0,"bitrate_kbps":6000.5,)"
            R"("congestion":null,"updated_ms_ago":6000})");
}

TEST(ObsRemoteStats, ReadingTheDatagram) {
  std::string datagram = obs_remote_stats_datagram(sample_stats());
  ASSERT_TRUE(is_obs_remote_stats_datagram(datagram));
  Result<ObsRemoteStats> back = obs_remote_stats_from_json(std::string_view(datagram).substr(4));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, sample_stats());

  EXPECT_FALSE(is_obs_remote_stats_datagram("KQO1"));
  EXPECT_FALSE(is_obs_remote_stats_datagram("KQC1{}"));
  EXPECT_FALSE(is_obs_remote_stats_datagram("{\"proto\":1}"));

  Result<ObsRemoteStats> array_form = obs_remote_stats_from_json(
      R"(["10.0.0.1",false,true,30,16.6,0,0,0,1,2,50,0,0,18446744073709551615])");
  ASSERT_TRUE(array_form.ok()) << array_form.error_text();
  EXPECT_EQ(array_form->peer_ip, "10.0.0.1");
  EXPECT_TRUE(array_form->recording);
  EXPECT_EQ(array_form->lagged_pct, 50.0f);
  EXPECT_EQ(array_form->updated_ms_ago, std::numeric_limits<std::uint64_t>::max());

  struct Case {
    std::string json;
    const char* error_part;
  };
  std::string text = datagram.substr(4);
  const Case refused[] = {
      {std::string(text).replace(text.find(R"(,"updated_ms_ago":0)"), 19, ""),
       "missing field `updated_ms_ago`"},
      {std::string(text).replace(text.find("3000"), 4, "-1"), "`total_stream_frames`"},
      {std::string(text).replace(text.find("0.25"), 4, "null"), "`congestion`"},
      {std::string(text).replace(text.find("6000.5"), 6, "1e39"), "`bitrate_kbps`"},
      {text + "x", "trailing"},
      {"", "EOF"},
  };
  for (const Case& c : refused) {
    Result<ObsRemoteStats> r = obs_remote_stats_from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_THAT(r.error_text(), HasSubstr(c.error_part)) << c.json;
  }
}

TEST(ObsIpcStatus, LineBytesAndReadingBack) {
  ObsIpcStatus status{true, "192.168.1.20", 59.94f, 1920, 1080, "H.265 (HEVC)", true, 0, 0};
  std::string line = obs_ipc_status_line(status);
  EXPECT_EQ(line,
            R"j({"obs_connected":true,"receiving_from":"192.168.1.20","fps":59.939998626708984,)j"
            R"j("width":1920,"height":1080,"codec":"H.265 (HEVC)","hdr":true,"dropped":0,)j"
            R"j("updated_unix":0})j"
            "\n");
  Result<ObsIpcStatus> back = read_obs_ipc_status(line);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, status);

  ObsIpcStatus idle{true, "", 0.0f, 0, 0, "", false, 0, 0};
  EXPECT_EQ(obs_ipc_status_line(idle),
            R"({"obs_connected":true,"receiving_from":"","fps":0.0,"width":0,"height":0,)"
            R"("codec":"","hdr":false,"dropped":0,"updated_unix":0})"
            "\n");
  ObsIpcStatus sixty = idle;
  sixty.fps = 60.0f;
  EXPECT_THAT(obs_ipc_status_line(sixty), HasSubstr(R"("fps":60.0,)"));

  EXPECT_TRUE(read_obs_ipc_status(" \r\n" + line + "\r\n").ok());
  EXPECT_TRUE(read_obs_ipc_status(R"([true,"",0,0,0,"",false,0,0])").ok());
  EXPECT_FALSE(read_obs_ipc_status("hola\n").ok());
  EXPECT_FALSE(read_obs_ipc_status("\n").ok());
  EXPECT_FALSE(read_obs_ipc_status(R"([true,"",0,0,0,"",false,0])").ok());
  EXPECT_FALSE(read_obs_ipc_status(R"({"obs_connected":true})").ok());
}

TEST(ObsRemoteCmd, TextAndDatagram) {
  EXPECT_EQ(obs_remote_cmd_json("start_stream"), R"({"action":"start_stream"})");
  EXPECT_EQ(obs_remote_cmd_json("a\"b"), R"({"action":"a\"b"})");
  std::string datagram = obs_remote_cmd_datagram("stop_record");
  EXPECT_EQ(datagram, R"(KQC1{"action":"stop_record"})");
  EXPECT_TRUE(is_obs_remote_cmd_datagram(datagram));
  EXPECT_FALSE(is_obs_remote_cmd_datagram("KQC1"));
  EXPECT_FALSE(is_obs_remote_cmd_datagram("KQO1{}"));
}

TEST(ObsRemoteCmd, Reading) {
  struct Case {
    const char* json;
    const char* action;  // nullptr: refused
  };
  const Case cases[] = {
      {R"({"action":"start_stream"})", "start_stream"},
      {R"( {"x":[1],"action":"stop_stream","y":null} )", "stop_stream"},
      {R"(["start_record"])", "start_record"},
      {R"({"action":"reboot"})", "reboot"},  // unknown actions are the executor's business
      {R"({})", nullptr},
      {R"({"action":"start_stream","action":"stop_stream"})", nullptr},
      {R"({"action":1})", nullptr},
      {R"(["start_record","x"])", nullptr},
      {R"([])", nullptr},
      {R"("start_stream")", nullptr},
      {R"({"action":"start_stream"}{})", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> r = read_obs_remote_cmd(c.json);
    if (c.action) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error_text();
      EXPECT_EQ(*r, c.action);
    } else {
      EXPECT_FALSE(r.ok()) << c.json;
    }
  }
}

}  // namespace
}  // namespace kq
