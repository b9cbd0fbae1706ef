/*
 * Serves the local OBS plug-in's status exchange and answers questions about OBS. ObsIpcServer
 * accepts one loopback connection at a time. serve_obs_ipc_connection reads a single line through
 * read_status_line, stores it in the shared state's obs_ipc when it parses, and answers with one
 * JSON line built from the current settings and paired store. Other functions check whether a
 * remote OBS report is still fresh, send one UDP command to a remote OBS, and inspect the OBS and
 * plug-in files found through obs_places.
 */
#include "net/obs_link.h"

#include <filesystem>

#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "kq/proto/obs.h"
#include "net/obs_places.h"

namespace kq {

namespace {

// The error_code overload makes a missing or unreadable path give false instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Only A to Z change, so bytes of multi-byte UTF-8 characters are compared exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Unequal lengths fail at once; "OBS64.EXE" and "obs64.exe" compare equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// One read may bring more than a line. Only the bytes up to and including the first line feed are
// kept, and the rest of that chunk is dropped. A read of 0 bytes ends the line without a line
// feed.
Result<std::string> read_status_line(TcpStream& stream, std::size_t max_bytes) {
  std::string line;
  std::uint8_t buffer[8192];
  while (true) {
    auto got = stream.read_some(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buffer), *got);
    std::size_t lf = chunk.find('\n');
    std::string_view take = lf == std::string_view::npos ? chunk : chunk.substr(0, lf + 1);
    // The check runs before appending. With max_bytes 10, a line of 8 bytes and a chunk of 5 fail,
    // even when the line feed is inside that chunk.
    if (line.size() + take.size() > max_bytes) return make_error("línea de estado demasiado larga");
    line.append(take);
    if (lf != std::string_view::npos) break;
  }
  // UTF-8 is checked on the whole line, so a character split across two reads still passes.
  if (!is_valid_utf8(line)) return make_error("línea de estado no es UTF-8");
  return line;
}

JsonValue obs_ipc_reply_json(const NetSettings& settings, const std::vector<PairedDevice>& paired) {
  JsonValue out = JsonValue::object();
  out.set("ok", JsonValue(true));
  out.set("device_id", JsonValue(settings.device_id));
  out.set("return_audio", JsonValue(settings.return_audio_enabled));
  JsonValue list = JsonValue::array();
  for (const auto& d : paired) {
    JsonValue entry = JsonValue::object();
    entry.set("device_id", JsonValue(d.device_id));
    entry.set("name", JsonValue(d.name));
    entry.set("ip", JsonValue(d.ip));
    entry.set("last_seen_unix", JsonValue::from_u64(d.last_seen_unix));
    list.push_back(std::move(entry));
  }
  out.set("paired", std::move(list));
  return out;
}

void serve_obs_ipc_connection(TcpStream stream, SharedState& state, const NetEnv& env) {
  // A local client that connects and says nothing must not hold the listener.
  (void)stream.set_receive_timeout(kStatusReadTimeout);
  auto line = read_status_line(stream);
  if (!line) return;
  // Trimming removes the line's trailing "\r\n". A line that does not parse is not stored, but the
  // reply below is sent anyway.
  if (auto status = read_obs_ipc_status(trim_ascii_space(*line))) state.obs_ipc.set(std::move(*status));
  // The settings and the paired store are read again for each connection.
  std::string reply = to_json_compact(obs_ipc_reply_json(env.settings(), env.load_paired()));
  reply.push_back('\n');
  (void)stream.set_send_timeout(kStatusReadTimeout);
  (void)stream.write_all(reply);
}

Result<std::unique_ptr<ObsIpcServer>> ObsIpcServer::bind(std::shared_ptr<SharedState> state, NetEnv env) {
  // Only loopback is bound, so only processes on this computer can connect.
  auto listener = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), env.ports.obs_ipc});
  if (!listener) return listener.error();
  return std::unique_ptr<ObsIpcServer>(new ObsIpcServer(std::move(state), std::move(env), std::move(*listener)));
}

std::uint16_t ObsIpcServer::port() const {
  auto local = listener_.local_address();
  // Reports the port actually bound, which matters when 0 was asked for; gives 0 when the local
  // address cannot be read.
  return local ? local->port : 0;
}

void ObsIpcServer::serve(const std::atomic<bool>* stop) {
  // With a stop flag, accept waits at most 250 ms per try, so a stop is seen within that time,
  // plus up to two 2-second time-outs while serving a connection. Without a flag the loop never
  // ends, and accept failures are ignored.
  while (stop == nullptr || !stop->load()) {
    if (stop != nullptr) {
      auto got = listener_.accept_for(std::chrono::milliseconds(250));
      if (got && *got) serve_obs_ipc_connection(std::move((*got)->stream), *state_, env_);
    } else {
      auto got = listener_.accept();
      if (got) serve_obs_ipc_connection(std::move(got->stream), *state_, env_);
    }
  }
}

void obs_ipc_server(std::shared_ptr<SharedState> state, NetEnv env, const std::atomic<bool>* stop) {
  auto server = ObsIpcServer::bind(std::move(state), std::move(env));
  if (!server) return;
  (*server)->serve(stop);
}

std::optional<ObsRemoteStats> remote_obs_snapshot(const RemoteObsStatus& status, MonotonicClock::time_point now) {
  // Age stays 0 when now is not after received_at.
  std::uint64_t age = 0;
  if (now > status.received_at) {
    age = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - status.received_at).count());
  }
  // Received 6000 ms ago: shown with updated_ms_ago 6000. Received 6001 ms ago: nothing.
  if (age > kRemoteObsMaxAgeMs) return std::nullopt;
  ObsRemoteStats copy = status.report;
  copy.updated_ms_ago = age;
  return copy;
}

Status send_obs_remote_command(std::string_view ip, std::string_view action, std::uint16_t port) {
  auto address = IpAddress::parse(ip);
  if (!address) return make_error("No se pudo enviar el comando a OBS", "dirección inválida");
  // The socket is bound to an ephemeral port of the target's address family, since an IPv4 socket
  // cannot send to an IPv6 address.
  auto socket = UdpSocket::bind(SocketAddress{address->is_v4() ? IpAddress::any_v4() : *IpAddress::parse("::"), 0});
  if (!socket) return make_error("No se pudo enviar el comando a OBS", socket.error_text());
  // A single datagram is sent and no reply is awaited, so a lost command goes unnoticed.
  auto sent = socket->send_to(obs_remote_cmd_datagram(action), SocketAddress{*address, port});
  if (!sent) return make_error("No se pudo enviar el comando a OBS", sent.error_text());
  return {};
}

bool is_obs_process_name(std::string_view exe) {
  return equal_ignoring_ascii_case(exe, "obs64.exe") || equal_ignoring_ascii_case(exe, "obs32.exe");
}

bool obs_running() {
  for (const auto& p : list_processes()) {
    // This uses the platform's rule from obs_places, so on Linux only a process named "obs"
    // matches.
    if (is_running_obs_name(p.exe)) return true;
  }
  return false;
}

ObsInstallStatus obs_install_status() {
  ObsInstallStatus s;
  // OBS counts as installed when any one marker file exists.
  for (const auto& marker : obs_program_markers()) s.obs_installed = s.obs_installed || is_file(marker);
  const auto base = obs_plugin_base();
  const auto library = path_from_utf8(plugin_library_file());
  // Without a plug-in base (Linux without HOME), plugin_path stays empty and plugin_installed
  // stays false.
  if (base) {
    s.plugin_path = path_to_utf8(plugin_library_dir(*base) / library);
    // An older layout kept the library directly in the plug-in's folder.
    s.plugin_installed = is_file(plugin_library_dir(*base) / library) || is_file(*base / library);
  }
  // The bundled copy is looked for beside the executable, not in the current directory.
  s.plugin_bundled = is_file(exe_dir() / "obs-plugin" / library);
  s.obs_running = obs_running();
  return s;
}

JsonValue obs_install_status_json(const ObsInstallStatus& status) {
  JsonValue out = JsonValue::object();
  out.set("obs_installed", JsonValue(status.obs_installed));
  out.set("obs_running", JsonValue(status.obs_running));
  out.set("plugin_installed", JsonValue(status.plugin_installed));
  out.set("plugin_bundled", JsonValue(status.plugin_bundled));
  out.set("plugin_path", JsonValue(status.plugin_path));
  return out;
}

std::string plugin_copy_error(std::string_view system_message) {
  return "No se pudo copiar el plugin (ejecuta como administrador): " + std::string(system_message);
}

}  // namespace kq
