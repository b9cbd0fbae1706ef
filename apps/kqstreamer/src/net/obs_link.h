// The link to OBS apart from the media: the local plug-in's status line on 127.0.0.1:47925,
// the remote OBS figures while they are fresh, remote OBS commands ("KQC1"), and whether OBS
// and the plug-in are installed and running on this computer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"
#include "kq/net/socket.h"
#include "kq/proto/obs.h"
#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq {

// A local client gets this long to send its line, and the line may be at most this long.
inline constexpr std::chrono::seconds kStatusReadTimeout{2};
inline constexpr std::size_t kMaxStatusLine = 64 * 1024;
// Remote figures older than this are not shown.
inline constexpr std::uint64_t kRemoteObsMaxAgeMs = 6000;

// Reads bytes up to and including the first line feed, or to the end of the stream. Errors: a
// failed read (the time-out included), a line longer than `max_bytes`, or text that is not
// UTF-8.
Result<std::string> read_status_line(TcpStream& stream, std::size_t max_bytes = kMaxStatusLine);

// The answer line's object: {"ok": true, "device_id", "return_audio", "paired": [{"device_id",
// "name", "ip", "last_seen_unix"}...]}; tokens are never sent.
JsonValue obs_ipc_reply_json(const NetSettings& settings, const std::vector<PairedDevice>& paired);

// Serves one status exchange: reads the line, stores it when it reads as ObsIpcStatus, writes
// the reply line. A connection that breaks or sends too much gets no reply.
void serve_obs_ipc_connection(TcpStream stream, SharedState& state, const NetEnv& env);

// The listener on 127.0.0.1 and the environment's status port, one connection at a time.
class ObsIpcServer {
 public:
  static Result<std::unique_ptr<ObsIpcServer>> bind(std::shared_ptr<SharedState> state, NetEnv env);
  std::uint16_t port() const;
  void serve(const std::atomic<bool>* stop = nullptr);

 private:
  ObsIpcServer(std::shared_ptr<SharedState> state, NetEnv env, TcpListener listener)
      : state_(std::move(state)), env_(std::move(env)), listener_(std::move(listener)) {}
  std::shared_ptr<SharedState> state_;
  NetEnv env_;
  TcpListener listener_;
};

// The thread body: bind (silently ending on failure), then serve.
void obs_ipc_server(std::shared_ptr<SharedState> state, NetEnv env, const std::atomic<bool>* stop = nullptr);

// A copy of the report with updated_ms_ago set to its age, or nothing when older than 6000 ms.
std::optional<ObsRemoteStats> remote_obs_snapshot(const RemoteObsStatus& status, MonotonicClock::time_point now);

// Sends the command (obs_remote_cmd_datagram) once to `port` of the OBS computer (its address as text). An address that
// is not an IP address, a socket that cannot be opened and a failed send are errors.
Status send_obs_remote_command(std::string_view ip, std::string_view action, std::uint16_t port = kMediaPort);

// True for an executable named obs64.exe or obs32.exe, ASCII letters compared without case.
bool is_obs_process_name(std::string_view exe);
// Whether OBS runs now (is_running_obs_name, net/obs_places.h).
bool obs_running();

struct ObsInstallStatus {
  std::string plugin_path;
  bool obs_installed = false;
  bool obs_running = false;
  bool plugin_installed = false;
  bool plugin_bundled = false;

  bool operator==(const ObsInstallStatus&) const = default;
};

// The installed library on Windows ("plugin_path"; obs_places.h names it on each system).
inline constexpr const char* kPluginPath =
    "C:\\ProgramData\\obs-studio\\plugins\\kq-streamer\\bin\\64bit\\kq-streamer.dll";

ObsInstallStatus obs_install_status();
// {"obs_installed", "obs_running", "plugin_installed", "plugin_bundled", "plugin_path"}.
JsonValue obs_install_status_json(const ObsInstallStatus& status);
// "No se pudo copiar el plugin (ejecuta como administrador): " + the system's message.
std::string plugin_copy_error(std::string_view system_message);

}  // namespace kq
