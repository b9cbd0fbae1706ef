// The local status listener, remote figures, remote commands and the OBS presence checks.
#include <gtest/gtest.h>

#include <thread>

#include "net/obs_link.h"
#include "net_test_support.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using net_test::eventually;
using net_test::FakeNode;

// A complete status line; the tests read back obs_connected, receiving_from and width after it is
// stored.
const char* kStatusLine =
    R"({"obs_connected":true,"receiving_from":"192.168.1.20","fps":59.9,"width":1920,"height":1080,)"
    R"("codec":"hevc","hdr":false,"dropped":0,"updated_unix":0})";

// The fixture gives the node pc-a two paired devices with return audio on, then runs the status
// listener on a thread until stop_ is set in TearDown.
class ObsIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second name contains quotes so the reply's JSON escaping is checked.
    node_.set_paired(PairedStore{{{"pc-b", "PC B", "192.168.1.20", std::string(48, 'a'), 17},
                                  {"pc-c", "PC \"C\"", "192.168.1.21", std::string(48, 'b'), 18}}});
    node_.update_settings([](NetSettings& s) { s.return_audio_enabled = true; });
    NetEnv env = node_.env();
    // Port 0 lets the system choose a port, which connect() reads back through server_->port().
    env.ports.obs_ipc = 0;
    auto server = ObsIpcServer::bind(state_, env);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->serve(&stop_); });
  }
  void TearDown() override {
    stop_ = true;
    thread_.join();
  }
  TcpStream connect() {
    auto s = TcpStream::connect(SocketAddress{IpAddress::loopback_v4(), server_->port()}, 2000ms);
    EXPECT_TRUE(s.ok());
    (void)s->set_receive_timeout(5000ms);
    return std::move(*s);
  }
  // Sends `text` and reads everything until the server closes.
  std::string exchange(std::string_view text) {
    TcpStream s = connect();
    EXPECT_TRUE(s.write_all(text).ok());
    std::string reply;
    std::uint8_t buf[4096];
    // The loop stops on a read error or a zero-byte read, so the reply is complete only once the
    // server closes; the 5 s receive timeout bounds the wait.
    while (true) {
      auto got = s.read_some(buf);
      if (!got || *got == 0) break;
      reply.append(reinterpret_cast<char*>(buf), *got);
    }
    return reply;
  }

  FakeNode node_{"pc-a", "PC A"};
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(net_test::loopback_network());
  std::unique_ptr<ObsIpcServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reply lists id, name, ip and last_seen_unix for each paired device, in stored order, and
// ends with a newline.
TEST_F(ObsIpcTest, StatusLineIsStoredAndAnswered) {
  std::string reply = exchange(std::string(kStatusLine) + "\n");
  EXPECT_EQ(reply,
            R"({"ok":true,"device_id":"pc-a","return_audio":true,"paired":[)"
            R"({"device_id":"pc-b","name":"PC B","ip":"192.168.1.20","last_seen_unix":17},)"
            R"({"device_id":"pc-c","name":"PC \"C\"","ip":"192.168.1.21","last_seen_unix":18}]})"
            "\n");
  ObsIpcStatus status = state_->obs_ipc.get();
  EXPECT_TRUE(status.obs_connected);
  EXPECT_EQ(status.receiving_from, "192.168.1.20");
  EXPECT_EQ(status.width, 1920u);
}

// A line that is not JSON, an empty line, or JSON with missing fields is answered the same way but
// leaves the stored status untouched. No reply ever carries a token.
TEST_F(ObsIpcTest, UnreadableLineIsNotStoredButAnswered) {
  for (const char* line : {"hola\n", "\n", "{\"obs_connected\":true}\n"}) {
    SCOPED_TRACE(line);
    std::string reply = exchange(line);
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"device_id\":\"pc-a\",", 0), 0u);
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(reply.find("token"), std::string::npos);
  }
  EXPECT_FALSE(state_->obs_ipc.get().obs_connected);
}

// With no newline, closing the write side ends the line and it is still stored.
TEST_F(ObsIpcTest, LineWithoutLineFeedEndsAtEndOfStream) {
  TcpStream s = connect();
  ASSERT_TRUE(s.write_all(kStatusLine).ok());
  ASSERT_TRUE(s.shutdown_write().ok());
  EXPECT_TRUE(eventually([&] { return state_->obs_ipc.get().obs_connected; }));
}

// A line of kMaxStatusLine + 1 characters, or bytes that are not valid UTF-8, get the connection
// closed without a reply and nothing is stored.
TEST_F(ObsIpcTest, OverlongLineAndBadTextGetNoReply) {
  EXPECT_EQ(exchange(std::string(kMaxStatusLine + 1, ' ') + "\n"), "");
  EXPECT_EQ(exchange("\xFF\xFE\n"), "");
  EXPECT_FALSE(state_->obs_ipc.get().obs_connected);
  // The listener still serves the next client.
  EXPECT_FALSE(exchange(std::string(kStatusLine) + "\n").empty());
}

// A client that sends nothing sees the server close (a zero-byte read) within a window of 1.5 to
// 4.5 s. The last exchange shows the listener is still serving afterwards.
TEST_F(ObsIpcTest, SilentClientIsDroppedAfterTwoSeconds) {
  TcpStream silent = connect();
  auto start = std::chrono::steady_clock::now();
  std::uint8_t b[8];
  auto got = silent.read_some(b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 4500ms);
  EXPECT_FALSE(exchange(std::string(kStatusLine) + "\n").empty());
}

// The snapshot exists up to an age of 6000 ms inclusive and is gone at 6001 ms. A negative age,
// received_at later than now, reports 0.
TEST(ObsLink, RemoteSnapshotAge) {
  RemoteObsStatus status;
  status.report.fps = 60;
  status.received_at = MonotonicClock::now();
  auto at = [&](std::chrono::milliseconds age) { return remote_obs_snapshot(status, status.received_at + age); };
  ASSERT_TRUE(at(6000ms).has_value());
  EXPECT_EQ(at(6000ms)->updated_ms_ago, 6000u);
  EXPECT_FALSE(at(6001ms).has_value());
  EXPECT_EQ(at(-5ms)->updated_ms_ago, 0u);
}

// The command text escapes quotes in the action, and the datagram is that text prefixed with KQC1.
TEST(ObsLink, RemoteCommandTextAndDatagram) {
  EXPECT_EQ(obs_remote_cmd_json("start_stream"), R"({"action":"start_stream"})");
  EXPECT_EQ(obs_remote_cmd_json("a\"b"), R"({"action":"a\"b"})");
  EXPECT_EQ(obs_remote_cmd_datagram("stop_record"), R"(KQC1{"action":"stop_record"})");

  auto receiver = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(receiver.ok());
  (void)receiver->set_receive_timeout(3s);
  ASSERT_TRUE(send_obs_remote_command("127.0.0.1", "start_record", receiver->local_address()->port).ok());
  std::vector<std::uint8_t> buf(256);
  auto got = receiver->receive_from(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), R"(KQC1{"action":"start_record"})");

  // A host name rather than an IP address fails, and the error text begins with the fixed Spanish
  // prefix.
  auto bad = send_obs_remote_command("obs-pc", "start_record", 47922);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text().rfind("No se pudo enviar el comando a OBS", 0), 0u);
}

// The match ignores case and only accepts exactly obs64.exe or obs32.exe.
TEST(ObsLink, ProcessNames) {
  for (const char* yes : {"obs64.exe", "OBS64.EXE", "Obs64.exe", "obs32.exe"}) EXPECT_TRUE(is_obs_process_name(yes)) << yes;
  for (const char* no : {"obs64.exe.bak", "obs.exe", "xobs64.exe", ""}) EXPECT_FALSE(is_obs_process_name(no)) << no;
}

// Key order is fixed and backslashes in the Windows path are escaped in the JSON. Off Windows,
// only the path's ending is fixed, with .so in place of .dll.
TEST(ObsLink, InstallStatusJsonAndCopyError) {
  ObsInstallStatus s{kPluginPath, true, false, true, false};
  EXPECT_EQ(to_json_compact(obs_install_status_json(s)),
            R"({"obs_installed":true,"obs_running":false,"plugin_installed":true,"plugin_bundled":false,)"
            R"("plugin_path":"C:\\ProgramData\\obs-studio\\plugins\\kq-streamer\\bin\\64bit\\kq-streamer.dll"})");
#ifdef _WIN32
  EXPECT_EQ(obs_install_status().plugin_path, kPluginPath);
#else
  const std::string installed = obs_install_status().plugin_path;
  EXPECT_TRUE(installed.ends_with("/obs-studio/plugins/kq-streamer/bin/64bit/kq-streamer.so")) << installed;
#endif
  EXPECT_EQ(plugin_copy_error("Acceso denegado. (os error 5)"),
            "No se pudo copiar el plugin (ejecuta como administrador): Acceso denegado. (os error 5)");
}

}  // namespace
}  // namespace kq
