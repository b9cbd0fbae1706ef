// The two decode workers: main video and webcam. Each takes compressed frames from its queue and
// decodes every sender's frames with that sender's own decoder (a few senders at once). A
// sender holds its stream by where it stands (hub/sender_place.h): the user's own senders
// (named by a source, paired or authenticated) above those whose frames lately became pictures,
// those above strangers, who compete for the rest and get no new decoder while another sender's
// pictures are shown, few otherwise (stream_choice.h). A decoder starts at a key frame and is
// re-made when the stream's codec, size or HDR mark changes or after a decoder error; after lost
// frames the stream restarts at the next key frame in its own decoder, flushed (in a new one
// when it cannot be flushed). Pictures go to
// the OBS sources of the worker's kind that show their sender: the sender a source names, or for
// a source without one the automatic choice, which a sender wins with a picture and keeps until
// it has given no picture for 2 s, and which a paired sender's picture takes at once from a
// sender that is not paired. Every picture is noted in the hub's picture_senders. The
// main-video worker also keeps current_peer (the automatic choice), shows the no-signal card on
// every source whose sender has given no picture for 2 s and starts the local status reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode/frame_queue.h"
#include "kq/result.h"
#include "decode/status_report.h"
#include "decode/video_decoder.h"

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

// Senders decoded at once by one worker.
inline constexpr std::size_t kMaxSenderStreams = 4;
// A source whose sender has given no picture for this long shows the card; the automatic
// choice leaves a sender that has sent nothing for this long.
inline constexpr std::chrono::seconds kNoSignalAfter{2};
// A pause in a sender's pictures after which its timestamps are anchored anew.
inline constexpr std::chrono::milliseconds kReanchorAfter{1500};

enum class WorkerKind { MainVideo, Webcam };

struct WorkerOptions {
  WorkerKind kind = WorkerKind::MainVideo;
  DecoderFactory factory = create_decoder;
  // Where status reports go; tests replace it.
  std::function<void(const StatusSnapshot&)> report = [](const StatusSnapshot& s) { status_report(s); };
};

void decode_worker(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue, WorkerOptions options);

}  // namespace kq
