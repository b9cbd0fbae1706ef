#include "decode_worker.h"

#include <algorithm>
#include <limits>

#include "hub.h"
#include "kq/proto/media.h"
#include "obs_api.h"

namespace kq {

namespace {

using Clock = std::chrono::steady_clock;

struct DecoderParams {
  std::uint8_t codec = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const DecoderParams&) const = default;
};

// The HDR mark a decoder is compared by: its P010 output for a Media Foundation transform (P010
// only for HEVC), the HDR request otherwise.
bool hdr_mark(const FrameDecoder& decoder, std::uint8_t codec, bool hdr) {
  return decoder.marks_p010() ? hdr && codec == kCodecHevc : hdr;
}

template <class Entry>
void output_null_frames(const SourceMap<Entry>& sources, const std::string& sender) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return;
  auto gate = sources.outputs();
  for (const Entry& entry : sources.copy()) {
    if (entry.source == nullptr) continue;
    if (!entry.target.empty() && entry.target != sender) continue;
    api->obs_source_output_video2(entry.source, nullptr);
  }
}

template <class Entry>
void output_picture(const SourceMap<Entry>& sources, const DecodedPicture& picture,
                    const std::string& sender, std::uint64_t timestamp, bool webcam) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return;
  const bool p010 = picture.p010 && !webcam;
  obs::SourceFrame2 frame{};
  frame.data[0] = const_cast<std::uint8_t*>(picture.plane0.data());
  frame.data[1] = const_cast<std::uint8_t*>(picture.plane1.data());
  frame.linesize[0] = picture.linesize0;
  frame.linesize[1] = picture.linesize1;
  frame.width = picture.width;
  frame.height = picture.height;
  frame.timestamp = timestamp;
  frame.format = p010 ? obs::VIDEO_FORMAT_P010 : obs::VIDEO_FORMAT_NV12;
  frame.range = obs::VIDEO_RANGE_PARTIAL;
  api->video_format_get_parameters_for_format(p010 ? obs::VIDEO_CS_2100_PQ : obs::VIDEO_CS_709,
                                              obs::VIDEO_RANGE_PARTIAL, frame.format,
                                              frame.color_matrix, frame.color_range_min,
                                              frame.color_range_max);
  auto gate = sources.outputs();
  for (const Entry& entry : sources.copy()) {
    if (entry.source == nullptr) continue;
    if (!entry.target.empty() && entry.target != sender) continue;
    frame.trc = (p010 && entry.auto_hdr) ? obs::VIDEO_TRC_PQ : obs::VIDEO_TRC_DEFAULT;
    api->obs_source_output_video2(entry.source, &frame);
  }
}

void output_card(HubState& hub) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return;
  std::vector<std::uint8_t> card = draw_no_signal_card();
  obs::SourceFrame2 frame{};
  frame.data[0] = card.data();
  frame.linesize[0] = kCardWidth * 4;
  frame.width = kCardWidth;
  frame.height = kCardHeight;
  frame.timestamp = api->obs_get_video_frame_time();
  frame.format = obs::VIDEO_FORMAT_BGRA;
  frame.range = obs::VIDEO_RANGE_FULL;
  frame.trc = obs::VIDEO_TRC_SRGB;
  auto gate = hub.video_sources.outputs();
  for (const VideoSourceEntry& entry : hub.video_sources.copy()) {
    if (entry.source != nullptr) api->obs_source_output_video2(entry.source, &frame);
  }
}

}  // namespace

DecodedPicture to_nv12(DecodedPicture picture) {
  if (!picture.p010) return picture;
  auto narrow = [](std::vector<std::uint8_t>& plane) {
    for (std::size_t i = 0; i + 1 < plane.size(); i += 2) plane[i / 2] = plane[i + 1];
    plane.resize(plane.size() / 2);
  };
  narrow(picture.plane0);
  narrow(picture.plane1);
  picture.linesize0 /= 2;
  picture.linesize1 /= 2;
  picture.p010 = false;
  return picture;
}

std::uint64_t smooth_timestamp(TimestampAnchor& anchor, std::uint64_t sender_us, std::uint64_t now_ns) {
  if (anchor.valid && sender_us >= anchor.sender_us) {
    const std::uint64_t delta = sender_us - anchor.sender_us;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t predicted = max;
    if (delta <= (max - anchor.obs_ns) / 1000) predicted = anchor.obs_ns + delta * 1000;
    const std::uint64_t deviation = predicted > now_ns ? predicted - now_ns : now_ns - predicted;
    if (deviation <= 250'000'000u) return predicted;
  }
  anchor.valid = true;
  anchor.sender_us = sender_us;
  anchor.obs_ns = now_ns;
  return now_ns;
}

std::vector<std::uint8_t> draw_no_signal_card() {
  std::vector<std::uint8_t> card(static_cast<std::size_t>(kCardWidth) * kCardHeight * 4);
  for (std::uint32_t y = 0; y < kCardHeight; ++y) {
    for (std::uint32_t x = 0; x < kCardWidth; ++x) {
      const bool edge = y < 6 || y >= kCardHeight - 6 || x < 6 || x >= kCardWidth - 6;
      const bool bar = y >= 340 && y <= 380 && x >= 320 && x <= 960;
      std::uint8_t* px = card.data() + (static_cast<std::size_t>(y) * kCardWidth + x) * 4;
      if (edge || bar) {
        px[0] = 255, px[1] = 212, px[2] = 0;  // blue, green, red
      } else {
        px[0] = 14, px[1] = 11, px[2] = 6;
      }
      px[3] = 255;
    }
  }
  return card;
}

void decode_worker(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue, WorkerOptions options) {
  const bool webcam = options.kind == WorkerKind::Webcam;
  std::unique_ptr<FrameDecoder> decoder;
  DecoderParams params;
  bool params_hdr_mark = false;
  bool await_key_frame = false;  // a decoder failed: the next one starts at a key frame
  Clock::time_point last_output = Clock::now() - std::chrono::seconds(5);
  Clock::time_point last_card = last_output;
  Clock::time_point last_report = Clock::now();
  std::uint32_t pictures = 0;
  StatusSnapshot status;
  TimestampAnchor anchor;

  while (!hub->shutdown.load()) {
    std::optional<ReceivedFrame> frame = queue->pop_for(std::chrono::milliseconds(250));
    const auto now = Clock::now();
    if (!frame) {
      if (!webcam && now - last_output > std::chrono::seconds(2) && now - last_card > std::chrono::seconds(1)) {
        output_card(*hub);
        last_card = now;
      }
    } else {
      if (!webcam) hub->current_peer.set_if_different(frame->sender_ip);
      const bool gap = now - last_output > std::chrono::milliseconds(1500);
      const DecoderParams wanted{frame->codec, frame->width, frame->height};
      const bool hdr = !webcam && (frame->flags & kFrameHdr) != 0;
      const bool key = (frame->flags & kFrameKey) != 0;
      bool remake = decoder == nullptr || !(wanted == params) ||
                    hdr_mark(*decoder, frame->codec, hdr) != params_hdr_mark;
      if (remake && decoder == nullptr && await_key_frame && !key) remake = false;
      if (remake) {
        decoder.reset();
        auto made = options.factory(wanted.codec, wanted.width, wanted.height, hdr);
        if (made) {
          decoder = std::move(made).value();
          params = wanted;
          params_hdr_mark = hdr_mark(*decoder, frame->codec, hdr);
          await_key_frame = false;
        }
      }
      if (remake || gap) {
        if (webcam) output_null_frames(hub->webcam_sources, frame->sender_ip);
        else output_null_frames(hub->video_sources, frame->sender_ip);
        anchor.valid = false;
      }
      if (decoder != nullptr) {
        std::optional<DecodedPicture> picture = decoder->decode(frame->payload, frame->timestamp_us);
        if (decoder->failed()) {
          decoder.reset();
          await_key_frame = true;
        }
        if (picture && webcam) picture = to_nv12(std::move(*picture));
        if (picture) {
          last_output = Clock::now();
          status.receiving_from = frame->sender_ip;
          status.codec = codec_display_name(frame->codec);
          status.width = picture->width;
          status.height = picture->height;
          status.hdr = picture->p010;
          ++pictures;
          if (const ObsApi* api = obs_api()) {
            const std::uint64_t ts = smooth_timestamp(anchor, frame->timestamp_us, api->obs_get_video_frame_time());
            if (webcam) output_picture(hub->webcam_sources, *picture, frame->sender_ip, ts, true);
            else output_picture(hub->video_sources, *picture, frame->sender_ip, ts, false);
            anchor.valid = true;
          }
        }
      }
    }
    if (!webcam) {
      const auto elapsed = Clock::now() - last_report;
      if (elapsed >= std::chrono::seconds(2)) {
        const float seconds = std::chrono::duration<float>(elapsed).count();
        StatusSnapshot snapshot = status;
        snapshot.fps = static_cast<float>(pictures) / std::max(seconds, 0.1f);
        auto report = options.report;
        // A report that cannot get a thread is skipped; decoding goes on.
        (void)hub->threads.start([report, snapshot] { report(snapshot); });
        last_report = Clock::now();
        pictures = 0;
      }
    }
  }
}

}  // namespace kq
