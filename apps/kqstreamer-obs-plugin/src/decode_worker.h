// The two decode workers: main video and webcam. Each takes compressed frames from its queue,
// keeps one decoder (re-made when the stream's codec, size or HDR mark changes), and hands the
// pictures to the OBS sources of its kind whose sender matches. The main-video worker also
// keeps current_peer, shows the no-signal card while nothing arrives and starts the local
// status reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame_queue.h"
#include "kq/result.h"
#include "status_report.h"
#include "video_decoder.h"

namespace kq {

struct HubState;

using DecoderFactory = std::function<DecoderResult(std::uint8_t codec, std::uint16_t width,
                                                  std::uint16_t height, bool hdr)>;

// The 8-bit NV12 form of a P010 picture (the top byte of every sample), for outputs that take
// NV12 only; an NV12 picture is returned as it is.
DecodedPicture to_nv12(DecodedPicture picture);

// Sender time to OBS time: the spacing follows the sender's clock; OBS's clock pins the start
// and any drift above 250 ms.
struct TimestampAnchor {
  bool valid = false;
  std::uint64_t sender_us = 0;
  std::uint64_t obs_ns = 0;
};
std::uint64_t smooth_timestamp(TimestampAnchor& anchor, std::uint64_t sender_us, std::uint64_t now_ns);

// The no-signal card: 1280 x 720 BGRA.
inline constexpr std::uint32_t kCardWidth = 1280;
inline constexpr std::uint32_t kCardHeight = 720;
std::vector<std::uint8_t> draw_no_signal_card();

enum class WorkerKind { MainVideo, Webcam };

struct WorkerOptions {
  WorkerKind kind = WorkerKind::MainVideo;
  DecoderFactory factory = create_decoder;
  // Where status reports go; tests replace it.
  std::function<void(const StatusSnapshot&)> report = [](const StatusSnapshot& s) { status_report(s); };
};

void decode_worker(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue, WorkerOptions options);

}  // namespace kq
