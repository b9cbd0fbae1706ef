#include "decode/decode_worker.h"

#include <algorithm>
#include <limits>

#include "decode/stream_choice.h"
#include "hub/hub.h"
#include "kq/proto/media.h"
#include "obsapi/obs_api.h"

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

// The sender a source shows: the one it names, else the automatic choice.
const std::string& shown_sender(const std::string& target, const std::string& automatic) {
  return target.empty() ? automatic : target;
}

template <class Entry>
void output_picture(const SourceMap<Entry>& sources, const DecodedPicture& picture,
                    const std::string& sender, const std::string& automatic, std::uint64_t timestamp,
                    bool webcam) {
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
    if (entry.source == nullptr || shown_sender(entry.target, automatic) != sender) continue;
    frame.trc = (p010 && entry.auto_hdr) ? obs::VIDEO_TRC_PQ : obs::VIDEO_TRC_DEFAULT;
    api->obs_source_output_video2(entry.source, &frame);
  }
}

// The card for every video source whose sender has shown no picture for a while.
void output_card(HubState& hub, const std::function<bool(const std::string& target)>& without_signal) {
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
    if (entry.source != nullptr && without_signal(entry.target)) api->obs_source_output_video2(entry.source, &frame);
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

namespace {

// One sender's stream as a worker decodes it. A stream's decoder only ever sees that sender's
// frames, and only from a key frame on: after a lost frame, a decoder error or a change that
// needs a new decoder, frames are skipped until the next key frame, which then goes into a
// decoder that holds nothing of what came before it. So no picture made from missing
// references ever reaches OBS; the sources keep their last good picture (or get the card)
// meanwhile. The decoder lives as long as the stream keeps its codec, size and HDR mark: after
// a loss it is flushed, not made anew (making one stalls the worker, and with it every other
// sender's stream, for as long as the decoder takes to start its threads).
struct SenderStream {
  std::string sender;
  std::unique_ptr<FrameDecoder> decoder;
  DecoderParams params;
  bool params_hdr_mark = false;
  bool decoder_used = false;  // the decoder has taken a frame since it was made
  bool awaiting_key = true;
  bool key_asked = false;  // the sender was asked for the key frame awaited
  bool decoder_refused = false;  // a key frame found no decoder for a stranger
  bool has_frame_no = false;
  std::uint32_t last_frame_no = 0;
  TimestampAnchor anchor;
  Clock::time_point last_frame;
  bool pictured = false;  // the stream has given a picture
  Clock::time_point last_picture;
};

class SenderStreams {
 public:
  SenderStreams(std::size_t limit, Clock::time_point start) : limit_(limit), start_(start) {}

  // The sender's stream, made when it has none. At the limit a stream gives way (its decoder
  // is dropped) as stream_giving_way says, by where the senders stand (`place_of`); none when
  // the sender is turned away.
  SenderStream* of(const std::string& sender, Clock::time_point now,
                   const std::function<SenderPlace(const std::string&)>& place_of) {
    if (SenderStream* found = find(sender)) return found;
    if (streams_.size() >= limit_) {
      std::vector<StreamStanding> standings;
      standings.reserve(streams_.size());
      for (const auto& stream : streams_) standings.push_back({place_of(stream->sender), stream->last_frame});
      const std::optional<std::size_t> gives_way = stream_giving_way(standings, place_of(sender));
      if (!gives_way) return nullptr;
      streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(*gives_way));
    }
    auto stream = std::make_unique<SenderStream>();
    stream->sender = sender;
    stream->last_frame = now;
    stream->last_picture = start_;
    streams_.push_back(std::move(stream));
    return streams_.back().get();
  }

  // Some stream gave a picture within `within` before now.
  bool any_picture_within(Clock::time_point now, Clock::duration within) const {
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& stream) {
      return stream->pictured && now - stream->last_picture <= within;
    });
  }

  SenderStream* find(const std::string& sender) {
    for (auto& stream : streams_) {
      if (stream->sender == sender) return stream.get();
    }
    return nullptr;
  }

 private:
  std::size_t limit_;
  Clock::time_point start_;  // the instant a stream's first picture counts from
  std::vector<std::unique_ptr<SenderStream>> streams_;
};

// Whether a frame of this stream needs a decoder other than the one it has.
bool needs_new_decoder(const SenderStream& stream, const DecoderParams& wanted, bool hdr) {
  return stream.decoder == nullptr || !(wanted == stream.params) ||
         hdr_mark(*stream.decoder, wanted.codec, hdr) != stream.params_hdr_mark;
}

// Decodes one frame of the stream, or skips it while the stream waits for a key frame. A
// picture comes back only when it can be trusted. `may_make_decoder` is asked before a
// decoder is made.
std::optional<DecodedPicture> decode_frame(SenderStream& stream, const ReceivedFrame& frame, bool webcam,
                                           const DecoderFactory& factory,
                                           const std::function<bool()>& may_make_decoder) {
  const DecoderParams wanted{frame.codec, frame.width, frame.height};
  const bool hdr = !webcam && (frame.flags & kFrameHdr) != 0;
  const bool key = (frame.flags & kFrameKey) != 0;
  const bool new_decoder = needs_new_decoder(stream, wanted, hdr);
  if (new_decoder) stream.awaiting_key = true;
  if (stream.awaiting_key && !key) return std::nullopt;
  if (stream.awaiting_key && !new_decoder && stream.decoder_used && stream.decoder->flush()) {
    // The key frame goes into the stream's own decoder, emptied of what came before.
    stream.decoder_used = false;
    stream.anchor.valid = false;
  }
  if (stream.awaiting_key && (new_decoder || stream.decoder_used)) {
    // The key frame goes into a decoder that holds nothing of what came before.
    stream.decoder.reset();
    if (!may_make_decoder()) return std::nullopt;  // the next key frame tries again
    auto made = factory(wanted.codec, wanted.width, wanted.height, hdr);
    if (!made) return std::nullopt;  // the next key frame tries again
    stream.decoder = std::move(made).value();
    stream.params = wanted;
    stream.params_hdr_mark = hdr_mark(*stream.decoder, frame.codec, hdr);
    stream.decoder_used = false;
    stream.anchor.valid = false;
  }
  stream.awaiting_key = false;
  stream.key_asked = false;
  stream.decoder_used = true;
  std::optional<DecodedPicture> picture = stream.decoder->decode(frame.payload, frame.timestamp_us);
  if (stream.decoder->failed()) {
    // Whatever came out with the error is not trusted; the next key frame starts anew.
    stream.decoder.reset();
    stream.awaiting_key = true;
    return std::nullopt;
  }
  // A frame the decoder did not take is lost as one missing from the numbering is.
  if (stream.decoder->lost_frame()) stream.awaiting_key = true;
  if (picture && webcam) picture = to_nv12(std::move(*picture));
  return picture;
}

}  // namespace

void decode_worker(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue, WorkerOptions options) {
  const bool webcam = options.kind == WorkerKind::Webcam;
  const Clock::time_point start = Clock::now();
  SenderStreams streams(kMaxSenderStreams, start - std::chrono::seconds(5));
  std::string automatic;  // the sender that sources without a chosen sender show
  StrangerDecoders stranger_decoders;
  Clock::time_point last_card = start - std::chrono::seconds(5);
  Clock::time_point last_report = start;
  std::uint32_t pictures = 0;
  StatusSnapshot status;

  // True when the sender a source shows has given no picture for longer than the card waits.
  const auto without_signal = [&streams, &automatic](const std::string& target) {
    const SenderStream* stream = streams.find(shown_sender(target, automatic));
    return stream == nullptr || Clock::now() - stream->last_picture > kNoSignalAfter;
  };

  while (!hub->shutdown.load()) {
    std::optional<ReceivedFrame> frame = queue->pop_for(std::chrono::milliseconds(250));
    const auto now = Clock::now();
    const auto place = [&hub, now](const std::string& sender) { return place_of(*hub, sender, now); };
    // A frame that finds no stream giving way to it is turned away.
    SenderStream* const found = frame ? streams.of(frame->sender_ip, now, place) : nullptr;
    if (found != nullptr) {
      SenderStream& stream = *found;
      stream.last_frame = now;

      if (stream.has_frame_no && frame->frame_no != stream.last_frame_no + 1) stream.awaiting_key = true;
      stream.has_frame_no = true;
      stream.last_frame_no = frame->frame_no;
      // A stranger kept from a decoder while another sender's pictures were shown asks for a
      // key frame again once it may have one.
      const bool pictures_shown = streams.any_picture_within(now, kNoSignalAfter);
      if (stream.decoder_refused && !pictures_shown) {
        stream.decoder_refused = false;
        stream.key_asked = false;
      }
      const auto may_make_decoder = [&] {
        if (place(stream.sender) != SenderPlace::Stranger || stranger_decoders.take(now, pictures_shown)) return true;
        stream.decoder_refused = true;
        return false;
      };
      if (std::optional<DecodedPicture> picture =
              decode_frame(stream, *frame, webcam, options.factory, may_make_decoder)) {
        if (now - stream.last_picture > kReanchorAfter) stream.anchor.valid = false;
        // The automatic choice stays with its sender until that one has given no picture for as
        // long as the card waits, unless this picture's sender is paired and that one is not;
        // frames that never decode do not hold it.
        const SenderStream* chosen = streams.find(automatic);
        AutomaticStanding standing{frame->sender_ip == automatic, std::nullopt, false};
        if (chosen != nullptr && chosen->pictured) standing.last_picture = chosen->last_picture;
        if (!standing.is_sender) standing.paired = paired(*hub, automatic, now);
        if (automatic_moves_to_picture(standing, !standing.is_sender && paired(*hub, frame->sender_ip, now), now,
                                       kNoSignalAfter)) {
          automatic = frame->sender_ip;
          if (!webcam) hub->current_peer.set_if_different(automatic);
        }
        stream.pictured = true;
        stream.last_picture = Clock::now();
        hub->picture_senders.saw(stream.sender, stream.last_picture);
        if (frame->sender_ip == automatic) {
          status.receiving_from = frame->sender_ip;
          status.codec = codec_display_name(frame->codec);
          status.width = picture->width;
          status.height = picture->height;
          status.hdr = picture->p010;
          ++pictures;
        }
        if (const ObsApi* api = obs_api()) {
          const std::uint64_t ts =
              smooth_timestamp(stream.anchor, frame->timestamp_us, api->obs_get_video_frame_time());
          if (webcam) output_picture(hub->webcam_sources, *picture, frame->sender_ip, automatic, ts, true);
          else output_picture(hub->video_sources, *picture, frame->sender_ip, automatic, ts, false);
        }
      }
      // The main video asks the stream's own sender for the key frame it waits for; the
      // webcam's encoder makes one every second of its own accord.
      if (!webcam && stream.awaiting_key && !stream.key_asked) {
        hub->keyframe_wishes.want(stream.sender, place(stream.sender));
        stream.key_asked = true;
      }
    }
    // No card while a frame of a sender that is not a stranger waits: drawing and handing over the
    // card takes a busy machine's worker a good part of a second, and that sender's picture is
    // what the card stands in for.
    if (!webcam && now - last_card > std::chrono::seconds(1) && !queue->holds_kept_frame()) {
      bool any = false;
      for (const VideoSourceEntry& entry : hub->video_sources.copy()) any |= without_signal(entry.target);
      if (any) {
        output_card(*hub, without_signal);
        last_card = now;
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
