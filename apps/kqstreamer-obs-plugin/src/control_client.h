// The control client: every 2 s, and at once while a key frame is wanted, a short connection
// to the chosen sender's control port that presents this computer's pairing (auth) and asks
// for a key frame when one is wanted. A sender that accepts the auth becomes the hub's
// authenticated sender; one that refuses it stops being it.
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

class PairedStoreCache;

// One attempt. Returns true when a connection was made (whatever happened on it). The paired
// store is read from `paired`, which re-reads the file only when it changed.
bool control_attempt(HubState& hub, const ControlSettings& settings);
bool control_attempt(HubState& hub, const ControlSettings& settings, PairedStoreCache& paired);

// Thread body; ends when the hub's shutdown flag is set.
void control_thread(std::shared_ptr<HubState> hub);

}  // namespace kq
