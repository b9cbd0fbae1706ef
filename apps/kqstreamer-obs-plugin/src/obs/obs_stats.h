// OBS's figures, gathered once a second and reported to the senders: the output totals, the
// bitrate between two reports and the list of senders to report to.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "obsapi/obs_abi.h"
#include "kq/net/socket.h"
#include "kq/proto/obs.h"
#include "obsapi/obs_api.h"

namespace kq {

struct HubState;

// The accumulator handed to obs_enum_outputs for one report.
struct OutputTotals {
  std::uint64_t total_bytes = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t total_frames = 0;
  float congestion = 0.0f;
  bool streaming = false;
  bool recording = false;
  const ObsApi* api = nullptr;
};

// The obs_enum_outputs callback: true to go on enumerating.
bool collect_output_stats(void* totals, obs::Output* output);

// One report's figures, as sent.
struct ObsFigures {
  bool streaming = false;
  bool recording = false;
  float fps = 0.0f;
  float avg_frame_ms = 0.0f;
  std::uint32_t dropped_frames = 0;
  std::uint32_t total_stream_frames = 0;
  float dropped_pct = 0.0f;
  std::uint32_t lagged_frames = 0;
  std::uint32_t total_render_frames = 0;
  float lagged_pct = 0.0f;
  float bitrate_kbps = 0.0f;
  float congestion = 0.0f;
};

// What the reporter keeps between two reports.
struct ReportClock {
  std::chrono::steady_clock::time_point previous;
  bool was_streaming = false;
  std::uint64_t previous_bytes = 0;
};

// Calls OBS (each function only when present) and computes one report; advances the clock.
ObsFigures gather_obs_figures(const ObsApi& api, ReportClock& clock,
                              std::chrono::steady_clock::time_point now);

// Bitrate in kbit/s between two reports, or 0 when there is no rate yet; advances the clock.
float bitrate_since_last_report(ReportClock& clock, const OutputTotals& totals,
                                std::chrono::steady_clock::time_point now);

// The senders to report to: the current sender, then the chosen one, and only when both are
// empty every discovered sender that is not a receiver; no repeats.
std::vector<std::string> report_destinations(HubState& hub);

// The record sent for one report ("peer_ip" empty, "updated_ms_ago" 0).
ObsRemoteStats remote_stats_record(const ObsFigures& figures);

// One report: when there is a destination, gathers the figures and sends one "KQO1" datagram
// to the given port of each destination that forms a socket address. False when there was no
// destination (nothing was measured).
bool send_stats_report(HubState& hub, const ObsApi& api, ReportClock& clock, UdpSocket& socket,
                       std::uint16_t port);

// Thread body; ends when the hub's shutdown flag is set or no UDP socket can be bound.
void obs_stats_thread(std::shared_ptr<HubState> hub);

}  // namespace kq
