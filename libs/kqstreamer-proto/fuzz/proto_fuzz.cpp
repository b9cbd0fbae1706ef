// Fuzz target: every reader of the protocol on any bytes. Whatever a reader accepts must be
// written by its writer and read back to an equal value; the framing reader must end cleanly
// on any stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kq/proto/beacon.h"
#include "kq/proto/control.h"
#include "kq/proto/media.h"
#include "kq/proto/obs.h"
#include "kq/proto/records.h"

namespace {

// Serves the fuzz input as a stream that ends after its last byte; sends are discarded.
class BytesStream : public kq::ByteStream {
 public:
  explicit BytesStream(std::string_view bytes) : bytes_(bytes) {}
  // Reports every byte as taken, so writes never stop short.
  kq::Result<std::size_t> send_some(std::span<const std::uint8_t> b) override { return b.size(); }
  kq::Result<std::size_t> receive_some(std::span<std::uint8_t> b) override {
    // Odd-sized pieces, so frames are split in many ways.
    std::size_t n = std::min({b.size(), bytes_.size() - at_, std::size_t{7}});
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(bytes_[at_ + i]);
    at_ += n;
    // Returns 0 once every byte is served, which the stream contract reads as its end.
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Aborts so the fuzzer records the input as a crash; unlike assert, it stays active under NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Every reader gets the same bytes independently, and any value one accepts must survive writing
// and reading again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = kq::control_msg_from_json(text)) {
    auto back = kq::control_msg_from_json(kq::control_msg_to_json(*m));
    check(back.ok() && *back == *m);
  }
  if (auto b = kq::beacon_from_json(text)) {
    auto back = kq::beacon_from_json(kq::beacon_to_json(*b));
    check(back.ok() && *back == *b);
  }
  if (auto s = kq::read_paired_store(text)) {
    // The paired store is written through the generic JSON value and pretty text, so both steps
    // are exercised.
    auto back = kq::read_paired_store(kq::to_json_pretty(kq::to_json_value(*s)));
    check(back.ok() && *back == *s);
  }
  if (auto v = kq::parse_json(text)) {
    // The channel list is read from an already parsed value, so the input must first be valid
    // JSON.
    if (auto channels = kq::read_audio_channel_list(*v)) {
      auto again = kq::parse_json(kq::to_json_pretty(kq::audio_channel_list_to_json(*channels)));
      check(again.ok());
      auto back = kq::read_audio_channel_list(*again);
      check(back.ok() && *back == *channels);
    }
  }
  if (auto s = kq::obs_remote_stats_from_json(text)) {
    std::string datagram = kq::obs_remote_stats_datagram(*s);
    check(kq::is_obs_remote_stats_datagram(datagram));
    // Skips the four bytes that come before the JSON in the datagram, leaving the text the reader
    // takes.
    auto back = kq::obs_remote_stats_from_json(std::string_view(datagram).substr(4));
    check(back.ok() && *back == *s);
  }
  if (auto s = kq::read_obs_ipc_status(text)) {
    auto back = kq::read_obs_ipc_status(kq::obs_ipc_status_line(*s));
    check(back.ok() && *back == *s);
  }
  if (auto action = kq::read_obs_remote_cmd(text)) {
    auto back = kq::read_obs_remote_cmd(kq::obs_remote_cmd_json(*action));
    check(back.ok() && *back == *action);
  }

  BytesStream stream(text);
  // At most 64 frames are read, so long inputs stay bounded; the first error, the end of input
  // included, stops the loop.
  for (int i = 0; i < 64; ++i) {
    if (!kq::read_control_msg(stream)) break;
  }

  std::span<const std::uint8_t> bytes(data, size);
  // A header that decodes must re-encode to exactly the leading input bytes, so no two byte
  // sequences decode to the same header.
  if (auto h = kq::decode_tcp_video_frame_header(bytes)) {
    auto again = kq::encode_tcp_video_frame_header(*h);
    check(std::equal(again.begin(), again.end(), bytes.begin()));
  }
  if (auto h = kq::decode_video_fragment_header(bytes)) {
    auto again = kq::encode_video_fragment_header(*h);
    check(std::equal(again.begin(), again.end(), bytes.begin()));
  }
  if (auto p = kq::decode_audio_packet(bytes)) {
    // The packet is rebuilt from its decoded fields, and only the samples are compared after
    // decoding it again.
    auto again = kq::build_audio_packet(p->magic, p->channel, p->sequence, p->timestamp_us,
                                        p->samples);
    check(kq::decode_audio_packet(again)->samples == p->samples);
  }
  return 0;
}
