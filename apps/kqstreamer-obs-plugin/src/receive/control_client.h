// The control client: every 2 s a short connection to the chosen sender's control port that
// presents this computer's pairing (auth), and at once a short connection to every sender whose
// video waits for a key frame, which presents the pairing stored for that sender's address and
// asks it for the key frame. A sender that accepts the auth becomes the hub's authenticated
// sender; one that refuses it stops being it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kq {

struct HubState;

struct ControlSettings {
  std::uint16_t control_port = 47921;
  std::uint16_t media_port = 47922;
  std::uint16_t return_port = 47923;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds io_timeout{2000};
  std::filesystem::path paired_store;
  std::filesystem::path app_config;
};

// The settings the plug-in runs with: the fixed ports and the application's files.
ControlSettings default_control_settings();

// The sender to talk to: the chosen one, else the first (by name) that announces streaming;
// empty when there is none.
std::string choose_control_target(HubState& hub);

// Whether a key frame may be asked of this sender: the chosen one, or one that announces
// streaming. A wish for any other sender waits until it is one of them.
bool may_ask_for_key_frame(HubState& hub, const std::string& sender);

class PairedStoreCache;

// One attempt: a connection to the control target on a regular pass, and one to every other
// sender that waits for a key frame and may be asked. Returns true when a connection was made
// (whatever happened on it). The paired store is read from `paired`, which re-reads the file
// only when it changed.
bool control_attempt(HubState& hub, const ControlSettings& settings, bool regular = true);
bool control_attempt(HubState& hub, const ControlSettings& settings, PairedStoreCache& paired,
                     bool regular = true);

// Thread body; ends when the hub's shutdown flag is set.
void control_thread(std::shared_ptr<HubState> hub);

}  // namespace kq
