// The three OBS source types: main video, webcam and one audio channel. The sources produce
// nothing themselves; they keep their entry in the hub, where the receiving threads find them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "obsapi/obs_abi.h"
#include "obsapi/obs_api.h"

namespace kq {

// The private data each source instance hands to OBS.
struct SourceContext {
  std::uint64_t id = 0;
  obs::Source* source = nullptr;
};

const obs::SourceInfo& video_source_info();
const obs::SourceInfo& webcam_source_info();
const obs::SourceInfo& audio_source_info();

// Registers video, webcam and audio, in this order.
void register_sources(const ObsApi& api);

// The target of a video or webcam source: "manual_ip" without surrounding white space when
// that leaves something, else "peer_ip" as stored.
std::string read_source_target(const ObsApi& api, obs::Data* settings);

// The colour space a video source asks OBS for, from the spaces OBS offers.
obs::ColorSpace source_color_space(void* data, std::size_t count, const obs::ColorSpace* offered);

// The name an audio source gets for a channel of a sender address ("KQ Audio - <channel>").
std::string audio_source_name(std::uint16_t channel, const std::string& target);

}  // namespace kq
