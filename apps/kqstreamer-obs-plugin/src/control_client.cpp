#include "control_client.h"

#include "data_files.h"
#include "hub.h"
#include "kq/net/socket.h"
#include "kq/proto/control.h"
#include "kq/proto/records.h"
#include "paired_store.h"
#include "tcp_byte_stream.h"
#include "sender_directory.h"
#include "wait.h"

namespace kq {

ControlSettings default_control_settings() {
  ControlSettings s;
  s.paired_store = paired_store_path();
  s.app_config = app_config_path();
  return s;
}

std::string choose_control_target(HubState& hub) {
  std::string target = hub.selected_peer.get();
  if (!target.empty()) return target;
  for (const SenderChoice& sender : sender_choices(hub)) {
    if (sender.streaming) return sender.ip;
  }
  return {};
}

bool control_attempt(HubState& hub, const ControlSettings& settings) {
  PairedStoreCache cache(settings.paired_store);
  return control_attempt(hub, settings, cache);
}

bool control_attempt(HubState& hub, const ControlSettings& settings, PairedStoreCache& paired) {
  const std::string target = choose_control_target(hub);
  if (target.empty()) return false;
  const auto address = SocketAddress::parse(target + ":" + std::to_string(settings.control_port));
  if (!address) return false;
  const PairedStore& store = paired.get();

  Result<TcpStream> connected = TcpStream::connect(*address, settings.connect_timeout);
  if (!connected) return false;
  TcpStream tcp = std::move(connected).value();
  (void)tcp.set_receive_timeout(settings.io_timeout);
  // A sender that stops reading must not hold this thread forever.
  (void)tcp.set_send_timeout(settings.io_timeout);
  TcpByteStream stream(tcp);

  for (const PairedDevice& device : store.devices) {
    if (device.ip != target) continue;
    const ControlMsg auth(ControlMsg::Auth{local_device_id_from(settings.app_config), device.token,
                                           settings.media_port, settings.return_port});
    if (!write_control_msg(stream, auth)) break;
    Result<ControlMsg> answer = read_control_msg(stream);
    const auto* result = answer ? answer->get_if<ControlMsg::AuthResult>() : nullptr;
    if (result != nullptr && result->ok) {
      hub.authenticated_peer.set_if_different(target);
    } else if (result != nullptr && hub.authenticated_peer.get() == target) {
      // The sender no longer knows this computer (pairing removed, token replaced).
      hub.authenticated_peer.set("");
    }
    break;
  }
  if (hub.keyframe_wanted.exchange(false)) {
    (void)write_control_msg(stream, ControlMsg(ControlMsg::RequestKeyframe{}));
  }
  return true;
}

void control_thread(std::shared_ptr<HubState> hub) {
  const ControlSettings settings = default_control_settings();
  PairedStoreCache paired(settings.paired_store);
  std::uint64_t tick = 0;
  while (!hub->shutdown.load()) {
    if (!wait_unless_shutdown(*hub, std::chrono::milliseconds(200))) break;
    ++tick;
    if (!hub->keyframe_wanted.load() && tick % 10 != 0) continue;
    (void)control_attempt(*hub, settings, paired);
  }
}

}  // namespace kq
