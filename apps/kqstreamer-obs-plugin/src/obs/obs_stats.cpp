/*
 * Once a second a background thread reads OBS's render figures and its output totals, turns the
 * change in bytes sent into a bitrate, and sends one stats datagram to each sender it reports to.
 * The call path is obs_stats_thread, then send_stats_report, which picks the destinations and then
 * calls gather_obs_figures. That function in turn runs collect_output_stats over every output and
 * then bitrate_since_last_report. The ReportClock belongs to the thread alone and carries the
 * previous byte count and time from one report to the next.
 */
#include "obs/obs_stats.h"

#include <algorithm>

#include "hub/hub.h"
#include "receive/sender_directory.h"
#include "hub/wait.h"

namespace kq {
namespace {

// OBS returns these counts as int; a negative count becomes 0 rather than wrapping to a huge
// unsigned value.
std::uint32_t non_negative(int value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

float percent(std::uint32_t part, std::uint32_t whole) {
  if (whole == 0) return 0.0f;
  return 100.0f * static_cast<float>(part) / static_cast<float>(whole);
}

void add_unique(std::vector<std::string>& list, const std::string& address) {
  if (address.empty()) return;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

bool collect_output_stats(void* param, obs::Output* output) {
  auto* totals = static_cast<OutputTotals*>(param);
  // Returning true on missing input skips this output but keeps the enumeration going.
  if (totals == nullptr || output == nullptr || totals->api == nullptr) return true;
  const ObsApi& api = *totals->api;
  // Without obs_output_active no output can be judged, so returning false stops the enumeration.
  if (api.obs_output_active == nullptr) return false;
  if (!api.obs_output_active(output)) return true;
  if (api.obs_output_get_flags == nullptr) return true;
  const std::uint32_t flags = api.obs_output_get_flags(output);
  // Only outputs with the service flag count as streams; a non-service output that carries video
  // marks a recording.
  if ((flags & obs::OUTPUT_SERVICE) == 0) {
    if ((flags & obs::OUTPUT_VIDEO) != 0) totals->recording = true;
    return true;
  }
  // These are plain assignments, so when several service outputs are active the one enumerated
  // last supplies the figures.
  totals->streaming = true;
  if (api.obs_output_get_frames_dropped) totals->frames_dropped = non_negative(api.obs_output_get_frames_dropped(output));
  if (api.obs_output_get_total_frames) totals->total_frames = non_negative(api.obs_output_get_total_frames(output));
  if (api.obs_output_get_total_bytes) totals->total_bytes = api.obs_output_get_total_bytes(output);
  if (api.obs_output_get_congestion) {
    const float c = api.obs_output_get_congestion(output);
    // NaN compares false both ways and ends as 0.
    totals->congestion = c > 1.0f ? 1.0f : (c > 0.0f ? c : 0.0f);
  }
  return true;
}

float bitrate_since_last_report(ReportClock& clock, const OutputTotals& totals,
                                std::chrono::steady_clock::time_point now) {
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock.previous).count();
  // Whole seconds and the remainder are converted separately so the float keeps sub-second
  // precision: 1,500,000,000 ns becomes 1 + 0.5 = 1.5 s.
  const float elapsed = static_cast<float>(elapsed_ns / 1'000'000'000) +
                        static_cast<float>(elapsed_ns % 1'000'000'000) / 1e9f;
  clock.previous = now;
  float kbps = 0.0f;
  // A rate needs streaming in both this report and the previous one, and a byte count that did not
  // go backwards, as it would after a restarted output. For example, 250,000 more bytes over 1 s
  // gives 250000·8/1000 = 2000 kbit/s. The 0.2 s floor keeps a very short interval from inflating
  // the rate.
  if (totals.streaming && clock.was_streaming && totals.total_bytes >= clock.previous_bytes) {
    kbps = static_cast<float>(totals.total_bytes - clock.previous_bytes) * 8.0f /
           (std::max(elapsed, 0.2f) * 1000.0f);
  }
  // Stores 0 while not streaming, so the next stream's first report yields no rate.
  clock.previous_bytes = totals.streaming ? totals.total_bytes : 0;
  clock.was_streaming = totals.streaming;
  return kbps;
}

ObsFigures gather_obs_figures(const ObsApi& api, ReportClock& clock,
                              std::chrono::steady_clock::time_point now) {
  ObsFigures f;
  // Each OBS call is made only when that function was bound; a missing one leaves its figure at 0.
  if (api.obs_get_active_fps) f.fps = static_cast<float>(api.obs_get_active_fps());
  if (api.obs_get_average_frame_time_ns) {
    f.avg_frame_ms = static_cast<float>(static_cast<double>(api.obs_get_average_frame_time_ns()) / 1'000'000.0);
  }
  if (api.obs_get_lagged_frames) f.lagged_frames = api.obs_get_lagged_frames();
  if (api.obs_get_total_frames) f.total_render_frames = api.obs_get_total_frames();
  OutputTotals totals;
  totals.api = &api;
  // Without obs_enum_outputs the totals stay at their zero defaults, so the report shows no
  // stream, no recording and no bitrate.
  if (api.obs_enum_outputs) api.obs_enum_outputs(collect_output_stats, &totals);

  f.bitrate_kbps = bitrate_since_last_report(clock, totals, now);
  f.streaming = totals.streaming;
  f.recording = totals.recording;
  f.dropped_frames = totals.frames_dropped;
  f.total_stream_frames = totals.total_frames;
  f.congestion = totals.congestion;
  // percent gives 0 when the whole is 0; for example, 30 dropped of 1200 frames gives 2.5.
  f.dropped_pct = percent(f.dropped_frames, f.total_stream_frames);
  f.lagged_pct = percent(f.lagged_frames, f.total_render_frames);
  return f;
}

std::vector<std::string> report_destinations(HubState& hub) {
  std::vector<std::string> list;
  // The current and the selected peer come first, with empties and duplicates skipped. Discovered
  // senders are used only when both of these are empty.
  add_unique(list, hub.current_peer.get());
  add_unique(list, hub.selected_peer.get());
  if (!list.empty()) return list;
  for (const SenderChoice& sender : sender_choices(hub)) {
    if (!sender.receiver) add_unique(list, sender.ip);
  }
  return list;
}

ObsRemoteStats remote_stats_record(const ObsFigures& f) {
  ObsRemoteStats s;
  s.peer_ip = "";
  s.streaming = f.streaming;
  s.recording = f.recording;
  s.fps = f.fps;
  s.avg_frame_ms = f.avg_frame_ms;
  s.dropped_frames = f.dropped_frames;
  s.total_stream_frames = f.total_stream_frames;
  s.dropped_pct = f.dropped_pct;
  s.lagged_frames = f.lagged_frames;
  s.total_render_frames = f.total_render_frames;
  s.lagged_pct = f.lagged_pct;
  s.bitrate_kbps = f.bitrate_kbps;
  s.congestion = f.congestion;
  s.updated_ms_ago = 0;
  return s;
}

bool send_stats_report(HubState& hub, const ObsApi& api, ReportClock& clock, UdpSocket& socket,
                       std::uint16_t port) {
  const std::vector<std::string> destinations = report_destinations(hub);
  if (destinations.empty()) return false;
  // Figures are gathered only when there is a destination, so without one the clock is not
  // advanced. The next rate then spans the whole gap.
  const ObsFigures figures = gather_obs_figures(api, clock, std::chrono::steady_clock::now());
  const std::string datagram = obs_remote_stats_datagram(remote_stats_record(figures));
  for (const std::string& destination : destinations) {
    // Each destination is turned into an "ip:port" address. A destination that does not parse is
    // skipped, and send errors are ignored so one bad peer does not stop the others.
    const auto address = SocketAddress::parse(destination + ":" + std::to_string(port));
    if (!address) continue;
    (void)socket.send_to(datagram, *address);
  }
  return true;
}

void obs_stats_thread(std::shared_ptr<HubState> hub) {
  // Port 0 lets the system choose the local port; only the destination port is fixed.
  Result<UdpSocket> bound = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  if (!bound) return;
  UdpSocket socket = std::move(bound).value();
  ReportClock clock{std::chrono::steady_clock::now(), false, 0};
  // The one-second wait comes before each report, and the loop ends once wait_unless_shutdown
  // reports shutdown.
  while (wait_unless_shutdown(*hub, std::chrono::seconds(1))) {
    const ObsApi* api = obs_api();
    // When the OBS functions are not installed yet, this tick is skipped and the next one tries
    // again.
    if (api == nullptr) continue;
    (void)send_stats_report(*hub, *api, clock, socket, 47920);
  }
}

}  // namespace kq
