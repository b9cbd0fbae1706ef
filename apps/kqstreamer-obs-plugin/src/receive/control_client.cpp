/*
 * Runs the control thread that talks to senders over short TCP connections. It wakes every 200 ms;
 * each tenth wake is a regular pass that adds the control target, and other wakes run only while
 * key-frame wishes are pending. control_attempt gathers the targets, reads the paired store once,
 * and opens one connection per target. control_connection sends the auth stored for that address,
 * updates the hub's authenticated peer from the answer, and then requests a key frame if a wish
 * for that sender is taken.
 */
#include "receive/control_client.h"

#include <algorithm>
#include <vector>

#include "receive/data_files.h"
#include "hub/hub.h"
#include "kq/net/socket.h"
#include "kq/proto/control.h"
#include "kq/proto/records.h"
#include "receive/paired_store.h"
#include "receive/tcp_byte_stream.h"
#include "receive/sender_directory.h"
#include "hub/wait.h"

namespace kq {

ControlSettings default_control_settings() {
  ControlSettings s;
  s.paired_store = paired_store_path();
  s.app_config = app_config_path();
  return s;
}

// The selected peer is returned even when it is not streaming; otherwise the first streaming entry
// in sender_choices order wins.
std::string choose_control_target(HubState& hub) {
  std::string target = hub.selected_peer.get();
  if (!target.empty()) return target;
  for (const SenderChoice& sender : sender_choices(hub)) {
    if (sender.streaming) return sender.ip;
  }
  return {};
}

bool may_ask_for_key_frame(HubState& hub, const std::string& sender) {
  if (sender.empty()) return false;
  if (hub.selected_peer.get() == sender) return true;
  for (const SenderChoice& choice : sender_choices(hub)) {
    if (choice.streaming && choice.ip == sender) return true;
  }
  return false;
}

namespace {

// One short connection to `target`: the pairing stored for its address, then the key frame
// its video waits for, if it does.
bool control_connection(HubState& hub, const ControlSettings& settings, const PairedStore& store,
                        const std::string& target) {
  const auto address = SocketAddress::parse(target + ":" + std::to_string(settings.control_port));
  if (!address) return false;

  Result<TcpStream> connected = TcpStream::connect(*address, settings.connect_timeout);
  if (!connected) return false;
  TcpStream tcp = std::move(connected).value();
  (void)tcp.set_receive_timeout(settings.io_timeout);
  // A sender that stops reading must not hold this thread forever.
  (void)tcp.set_send_timeout(settings.io_timeout);
  TcpByteStream stream(tcp);

  // Only the first stored device with this ip is tried, and the loop breaks whatever the answer. A
  // target with no stored device gets no auth, but a key-frame request can still go out.
  for (const PairedDevice& device : store.devices) {
    if (device.ip != target) continue;
    const ControlMsg auth(ControlMsg::Auth{local_device_id_from(settings.app_config), device.token,
                                           settings.media_port, settings.return_port});
    if (!write_control_msg(stream, auth)) break;
    Result<ControlMsg> answer = read_control_msg(stream);
    // A failed read or a different message kind leaves result null, which leaves the authenticated
    // peer unchanged; only an explicit refusal clears it.
    const auto* result = answer ? answer->get_if<ControlMsg::AuthResult>() : nullptr;
    if (result != nullptr && result->ok) {
      hub.authenticated_peer.set_if_different(target);
    } else if (result != nullptr && hub.authenticated_peer.get() == target) {
      // The sender no longer knows this computer (pairing removed, token replaced).
      hub.authenticated_peer.set("");
    }
    break;
  }
  // The result of this write is ignored; the function reports a connection whether or not the
  // request went out.
  if (hub.keyframe_wishes.take(target)) {
    (void)write_control_msg(stream, ControlMsg(ControlMsg::RequestKeyframe{}));
  }
  return true;
}

}  // namespace

bool control_attempt(HubState& hub, const ControlSettings& settings, bool regular) {
  PairedStoreCache cache(settings.paired_store);
  return control_attempt(hub, settings, cache, regular);
}

bool control_attempt(HubState& hub, const ControlSettings& settings, PairedStoreCache& paired, bool regular) {
  // The senders waiting for a key frame go first; the regular pass adds the control target.
  std::vector<std::string> targets;
  for (std::string& sender : hub.keyframe_wishes.senders()) {
    if (may_ask_for_key_frame(hub, sender)) targets.push_back(std::move(sender));
  }
  if (regular) {
    std::string target = choose_control_target(hub);
    // The find keeps a control target that already waits for a key frame from getting a second
    // connection in the same attempt.
    if (!target.empty() && std::find(targets.begin(), targets.end(), target) == targets.end()) {
      targets.push_back(std::move(target));
    }
  }
  if (targets.empty()) return false;
  const PairedStore& store = paired.get();
  bool connected = false;
  // |= is used rather than || so every target is still tried after one of them connects.
  for (const std::string& target : targets) connected |= control_connection(hub, settings, store, target);
  return connected;
}

void control_thread(std::shared_ptr<HubState> hub) {
  const ControlSettings settings = default_control_settings();
  PairedStoreCache paired(settings.paired_store);
  std::uint64_t tick = 0;
  while (!hub->shutdown.load()) {
    if (!wait_unless_shutdown(*hub, std::chrono::milliseconds(200))) break;
    ++tick;
    // Ticks 10, 20, 30 and so on are regular passes, which with 200 ms waits comes to about one
    // every 2 s.
    const bool regular = tick % 10 == 0;
    if (!regular && !hub->keyframe_wishes.any()) continue;
    (void)control_attempt(*hub, settings, paired, regular);
  }
}

}  // namespace kq
