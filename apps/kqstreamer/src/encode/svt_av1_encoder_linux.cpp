#include "encode/svt_av1_encoder_linux.h"

#include <svt-av1/EbSvtAv1Enc.h>
#include <malloc.h>
#include <svt-av1/EbSvtAv1ErrorCodes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encode/av1_repeat_pictures.h"
#include "encode/encoder_rules.h"
#include "encode/library_answers.h"
#include "encode/library_units.h"
#include "encode/picture_converter_linux.h"

namespace kq {
namespace {

using Clock = std::chrono::steady_clock;

// The fastest preset that still keeps fine detail of a desktop at 1080p60 (bench/latency).
constexpr std::int8_t kPreset = 12;
// Longest wait for a library that is shutting down to give back what it holds.
constexpr auto kCloseWait = std::chrono::seconds(2);

std::string svt_error_text(EbErrorType code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}

// The library writes its own notes to the standard error; only its errors are wanted there.
// Setting an instance up and taking one down are not safe beside each other in the library (an
// instance opened while an older one was taken down on its own thread crashed inside
// svt_av1_enc_init_handle on a busy machine): one at a time in the process.
std::mutex& library_lifecycle() {
  static std::mutex lifecycle;
  return lifecycle;
}

void quiet_library_notes() {
  static std::once_flag once;
  std::call_once(once, [] { setenv("SVT_LOG", "1", 0); });
}

// The library's settings for one stream: low-delay prediction (no picture waits for a later
// one), a constant rate at the asked mean, a key frame every second of pictures it is given,
// nothing that looks ahead, two tile columns so the receiver decodes in parallel.
void configure(EbSvtAv1EncConfiguration& config, const EncoderParams& params) {
  config.enc_mode = kPreset;
  config.source_width = params.width;
  config.source_height = params.height;
  config.frame_rate_numerator = std::max<std::uint32_t>(params.fps, 1);
  config.frame_rate_denominator = 1;
  config.encoder_bit_depth = 8;
  config.encoder_color_format = EB_YUV420;
  config.pred_structure = SVT_AV1_PRED_LOW_DELAY_B;
  config.rate_control_mode = SVT_AV1_RC_MODE_CBR;
  config.target_bit_rate = encoder_mean_bitrate(params.bitrate_mbps);
  config.intra_period_length = static_cast<std::int32_t>(encoder_gop_frames(params.fps)) - 1;
  config.intra_refresh_type = SVT_AV1_KF_REFRESH;
  config.look_ahead_distance = 0;
  config.enable_tpl_la = 0;
  config.scene_change_detection = 0;
  config.tile_columns = 1;
  config.color_description_present_flag = TRUE;
  config.color_primaries = EB_CICP_CP_BT_709;
  config.transfer_characteristics = EB_CICP_TC_BT_709;
  config.matrix_coefficients = EB_CICP_MC_BT_709;
  config.color_range = EB_CR_STUDIO_RANGE;
}

// Where the library reads one planar 8-bit 4:2:0 picture.
EbSvtIOFormat io_format(std::uint32_t width, std::uint32_t height, std::uint8_t* const* planes,
                        const int* strides) {
  EbSvtIOFormat io{};
  io.luma = planes[0];
  io.cb = planes[1];
  io.cr = planes[2];
  io.y_stride = static_cast<std::uint32_t>(strides[0]);
  io.cb_stride = static_cast<std::uint32_t>(strides[1]);
  io.cr_stride = static_cast<std::uint32_t>(strides[2]);
  io.width = width;
  io.height = height;
  io.color_fmt = EB_YUV420;
  io.bit_depth = EB_EIGHT_BIT;
  return io;
}

// An 8-bit 4:2:0 picture in one buffer.
class PlanarPicture {
 public:
  PlanarPicture(std::uint32_t width, std::uint32_t height, std::uint8_t luma, std::uint8_t chroma)
      : width_(width), height_(height) {
    const std::size_t cw = (width + 1) / 2;
    const std::size_t ch = (height + 1) / 2;
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    bytes_.assign(luma_bytes + 2 * cw * ch, chroma);
    std::memset(bytes_.data(), luma, luma_bytes);
    planes_ = {bytes_.data(), bytes_.data() + luma_bytes, bytes_.data() + luma_bytes + cw * ch};
    strides_ = {static_cast<int>(width), static_cast<int>(cw), static_cast<int>(cw)};
  }
  ConvertTarget target() const {
    return ConvertTarget{ConvertedFormat::Yuv420p, width_, height_, planes_.data(), strides_.data()};
  }
  EbSvtIOFormat io() const { return io_format(width_, height_, planes_.data(), strides_.data()); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> bytes_;
  std::array<std::uint8_t*, 3> planes_{};
  std::array<int, 3> strides_{};
};

Status send_to(EbComponentType* handle, const EbSvtIOFormat& io, std::uint32_t bytes,
               std::int64_t pts) {
  EbSvtIOFormat picture = io;
  EbBufferHeaderType buffer{};
  buffer.size = sizeof buffer;
  buffer.p_buffer = reinterpret_cast<std::uint8_t*>(&picture);
  buffer.n_filled_len = bytes;
  buffer.n_alloc_len = bytes;
  buffer.pts = pts;
  buffer.pic_type = EB_AV1_INVALID_PICTURE;  // the library's own choice
  const EbErrorType rc = svt_av1_enc_send_picture(handle, &buffer);
  if (rc != EB_ErrorNone) return make_error("svt_av1_enc_send_picture", svt_error_text(rc));
  return ok_status();
}

// One instance of the library, from its handle to its shutdown. The library copies every
// picture it is sent, so the caller's buffer is free again when send() returns.
class SvtSession {
 public:
  SvtSession(const SvtSession&) = delete;
  SvtSession& operator=(const SvtSession&) = delete;

  static Result<std::unique_ptr<SvtSession>> open(const EncoderParams& params) {
    quiet_library_notes();
    std::unique_ptr<SvtSession> session(new SvtSession(params));
    // Released before `session` goes, whose take-down takes the lock itself.
    const std::lock_guard<std::mutex> lock(library_lifecycle());
    EbSvtAv1EncConfiguration config{};
    EbErrorType rc = svt_av1_enc_init_handle(&session->handle_, nullptr, &config);
    if (rc != EB_ErrorNone || session->handle_ == nullptr) {
      session->handle_ = nullptr;
      return make_error("svt_av1_enc_init_handle", svt_error_text(rc));
    }
    configure(config, params);
    rc = svt_av1_enc_set_parameter(session->handle_, &config);
    if (rc != EB_ErrorNone) return make_error("svt_av1_enc_set_parameter", svt_error_text(rc));
    rc = svt_av1_enc_init(session->handle_);
    if (rc != EB_ErrorNone) return make_error("svt_av1_enc_init", svt_error_text(rc));
    session->initialised_ = true;
    return session;
  }

  // The library is told the stream ends and gives back what it holds before it is taken down
  // (it cannot be taken down before it has had a picture: it is given a grey one then).
  ~SvtSession() {
    if (initialised_) {
      if (sent_ == 0) {
        const PlanarPicture grey(params_.width, params_.height, 128, 128);
        if (send(grey.io(), grey.size())) drain_to_end();
      } else {
        drain_to_end();
      }
    }
    const std::lock_guard<std::mutex> lock(library_lifecycle());
    if (initialised_) svt_av1_enc_deinit(handle_);
    if (handle_ != nullptr) svt_av1_enc_deinit_handle(handle_);
  }

  Status send(const EbSvtIOFormat& io, std::uint32_t bytes) {
    Status sent = send_to(handle_, io, bytes, sent_);
    if (sent) ++sent_;
    return sent;
  }

  // The next finished unit, if the library has one now; never waits.
  Result<std::optional<EncodedUnit>> poll() {
    EbBufferHeaderType* out = nullptr;
    const EbErrorType rc = svt_av1_enc_get_packet(handle_, &out, 0);
    if (rc == EB_NoErrorEmptyQueue || (rc == EB_ErrorNone && out == nullptr)) {
      return std::optional<EncodedUnit>{};
    }
    if (rc != EB_ErrorNone) return make_error("svt_av1_enc_get_packet", svt_error_text(rc));
    EncodedUnit unit;
    unit.bytes.assign(out->p_buffer, out->p_buffer + out->n_filled_len);
    unit.key_frame = out->pic_type == EB_AV1_KEY_PICTURE;
    const bool end = (out->flags & EB_BUFFERFLAG_EOS) != 0;
    svt_av1_enc_release_out_buffer(&out);
    ++received_;
    if (end && unit.bytes.empty()) return std::optional<EncodedUnit>{};
    return std::optional<EncodedUnit>{std::move(unit)};
  }

  // Pictures sent whose unit has not come out yet.
  std::int64_t outstanding() const { return sent_ - received_; }
  std::int64_t sent() const { return sent_; }

 private:
  explicit SvtSession(const EncoderParams& params) : params_(params) {}

  void drain_to_end() {
    EbBufferHeaderType end{};
    end.size = sizeof end;
    end.flags = EB_BUFFERFLAG_EOS;
    if (svt_av1_enc_send_picture(handle_, &end) != EB_ErrorNone) return;
    const auto deadline = Clock::now() + kCloseWait;
    while (Clock::now() < deadline) {
      EbBufferHeaderType* out = nullptr;
      const EbErrorType rc = svt_av1_enc_get_packet(handle_, &out, 0);
      if (rc == EB_NoErrorEmptyQueue) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (rc != EB_ErrorNone || out == nullptr) return;
      const bool last = (out->flags & EB_BUFFERFLAG_EOS) != 0;
      svt_av1_enc_release_out_buffer(&out);
      if (last) return;
    }
  }

  EncoderParams params_;
  EbComponentType* handle_ = nullptr;
  bool initialised_ = false;
  std::int64_t sent_ = 0;
  std::int64_t received_ = 0;
};

// Instances shutting down (or still opening when their encoder went), each on a thread of its
// own: a library instance takes tens of milliseconds to shut down, seconds on a busy machine,
// and neither the pictures nor the end of a session wait for it. The process waits for them
// when it ends.
class Retirement {
 public:
  ~Retirement() {
    for (std::future<void>& pending : pending_) pending.wait();
  }
  template <typename Work>
  void add(Work work) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(pending_, [](const std::future<void>& done) {
      return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    pending_.push_back(std::async(std::launch::async, std::move(work)));
  }

 private:
  std::mutex mutex_;
  std::vector<std::future<void>> pending_;
};

Retirement& retirement() {
  static Retirement instances;
  return instances;
}

// Shuts an instance down; its buffers go back to the system, not to a free list.
void shut_down(std::unique_ptr<SvtSession>& session) {
  session.reset();
  const std::lock_guard<std::mutex> lock(library_lifecycle());
  malloc_trim(0);
}

// Shuts an instance down on a thread of its own.
void retire(std::unique_ptr<SvtSession> session) {
  if (!session) return;
  retirement().add([session = std::move(session)]() mutable { shut_down(session); });
}

class SvtAv1Encoder final : public VideoEncoder {
 public:
  SvtAv1Encoder(const EncoderParams& params, SvtAv1TestHooks hooks)
      : params_(params), hooks_(std::move(hooks)), picture_(params.width, params.height, 16, 128) {}
  // The instances go on threads of their own, the one opened ahead once it is open.
  ~SvtAv1Encoder() override {
    retire(std::move(session_));
    if (spare_.valid()) {
      retirement().add([spare = std::move(spare_)]() mutable {
        auto opened = spare.get();
        if (opened) shut_down(*opened);
      });
    }
  }
  SvtAv1Encoder(const SvtAv1Encoder&) = delete;
  SvtAv1Encoder& operator=(const SvtAv1Encoder&) = delete;

  Status open() {
    auto session = SvtSession::open(params_);
    if (!session) return session.error();
    session_ = std::move(*session);
    answers_.restarted();
    // KQ_REPEAT_PICTURES=off encodes every picture; =omit (tests) leaves a repeat's unit empty,
    // so the stream is the library's own.
    const char* repeats = std::getenv("KQ_REPEAT_PICTURES");
    repeats_on_ = !(repeats && std::strcmp(repeats, "off") == 0);
    repeats_omitted_ = repeats && std::strcmp(repeats, "omit") == 0;
    return ok_status();
  }

  const EncoderParams& params() const override { return params_; }
  bool stopped_answering() const override { return answers_.stopped(); }

  // Whether the instance opened ahead is open, waiting for it up to `wait` (tests).
  bool next_key_instance_open(Clock::duration wait) {
    prepare_spare_session();
    return spare_ready_within(wait);
  }

  Result<EncodedUnit> encode(const Picture& picture, std::int64_t /*timestamp_100ns*/,
                             bool force_key_frame, bool letterbox, float sdr_white) override {
    // The library makes a key frame of every gop-th picture it is given. A key frame asked
    // for comes from a new instance, whose first picture is one; so does the key frame a
    // second after the last one on a still screen, whose pictures go out as repeats the
    // library never sees. Changing pictures reach the library's own key frame a few pictures
    // late at most (those dropped below): a new instance would start its rate control afresh.
    // That instance is always opened ahead, on a thread of its own: opening one costs about a
    // second of processor time at 1080p (several seconds of waiting on a busy machine), and
    // the pictures go on from the current instance meanwhile.
    constexpr std::int64_t kKeyWaitPictures = 2;
    const auto gop = static_cast<std::int64_t>(encoder_gop_frames(params_.fps));
    const std::int64_t to_library_key = (gop - session_->sent() % gop) % gop;
    const bool key_due = since_key_ >= gop;
    if (!spare_.valid()) prepare_spare_session();
    // A key frame asked for is made of this very picture when the instance opened ahead is
    // ready, waited for up to a quarter of a second at a new request; otherwise the pictures
    // go on from the current instance, and the next key frame, the new instance's once it is
    // ready or the library's own, answers the request and those asked meanwhile. The encoding
    // thread never waits longer: on a busy machine an instance takes seconds to open, a sender
    // whose frames find no room asks for a key frame again and again, and a wait of a second
    // at each request stood the stream still long enough for changes of the screen 300 ms
    // apart never to go out.
    const bool new_request = force_key_frame && !key_asked_;
    if (force_key_frame) key_asked_ = true;
    const bool key_now =
        key_asked_ && (to_library_key == 0 ||
                       spare_ready_within(new_request ? Clock::duration(kAskedInstanceWait)
                                                      : Clock::duration::zero()));
    // A library that falls behind (a busy machine) gets no more pictures than it can work on
    // at once, and units that came out together go out one a picture: the pictures meanwhile
    // are dropped, as each one queued would add a frame interval of delay for good.
    if (!key_now && (!units_.empty() || session_->outstanding() >= kMostInFlight)) {
      if (Status collected = collect(unit_deadline(frame_interval())); !collected) {
        return collected.error();
      }
      ++since_key_;
      return next_ready();
    }

    auto unchanged = convert(picture, letterbox, sdr_white);
    if (!unchanged) return unchanged.error();
    if (*unchanged == false || key_now) units_.picture_changed();
    // A still picture the library has refined goes out as a repeat. The still screen's key
    // frame comes from the instance opened ahead when it is ready; until then the repeats go
    // on, and once the key frame is half a second overdue each picture waits up to a frame
    // interval for the instance.
    const bool repeatable =
        repeats_on_ && *unchanged && !key_now && units_.settled() && av1_repeats_.ready();
    const bool key_from_library = to_library_key <= kKeyWaitPictures;
    const bool still_key_now =
        repeatable && key_due && !key_from_library &&
        spare_ready_within(since_key_ >= gop + gop / 2 ? Clock::duration(frame_interval())
                                                        : Clock::duration::zero());
    if (repeatable && !(key_due && (key_from_library || still_key_now))) {
      ++since_key_;
      if (repeats_omitted_) return EncodedUnit{};
      auto repeat = av1_repeats_.repeat();
      if (!repeat) return repeat.error();
      return EncodedUnit{std::move(*repeat), false};
    }
    if ((key_now && to_library_key != 0) || still_key_now) {
      if (Status restarted = restart(); !restarted) return restarted.error();
    }

    const bool key = session_->sent() % gop == 0;
    if (key) units_.picture_changed();
    if (Status sent = send(*unchanged && !key); !sent) return sent.error();
    // The library hands out a picture's unit only once it has the next one: a new instance's
    // key picture is given twice, so the key frame comes out now.
    if (key && session_->sent() == 1) {
      if (Status sent = send(true); !sent) return sent.error();
    }
    if (key) {
      since_key_ = 0;
      key_asked_ = false;
    }
    ++since_key_;

    // The library works on a few pictures at once: a unit is waited for up to a frame
    // interval, so a stuck library costs one interval and the pictures keep flowing while it
    // works. A new instance's key frame is waited for up to 2 s (a receiver that asked for it,
    // or the first, has nothing to show before it), unless it replaces a repeat of a still
    // screen, whose receiver loses nothing while it comes a call later. On a busy machine it
    // may come later still: the pictures go on meanwhile, and the new instance does not count
    // as stopped before its own, longer, limit.
    const bool restarted_key = key && session_->sent() == 2 && !repeatable;
    const auto wait = restarted_key ? Clock::duration(kLibraryAnswerLimit)
                                    : Clock::duration(frame_interval());
    if (Status collected = collect(unit_deadline(wait)); !collected) {
      return collected.error();
    }
    return next_ready();
  }

 private:
  // Pictures the library works on at once, with the one it holds until it has the next: at
  // 1080p60 on a busy 8-core machine three held 47 frames a second, four 55 (bench/latency).
  static constexpr std::int64_t kMostInFlight = 4;
  // Longest wait of a call that asks for a key frame for the instance opened ahead: shorter
  // than the time between two changes of a screen that a receiver should all see.
  static constexpr std::chrono::milliseconds kAskedInstanceWait{250};

  std::chrono::microseconds frame_interval() const {
    return std::chrono::microseconds(encoder_sample_duration_100ns(params_.fps) / 10);
  }

  // When a call stops waiting for the library's next unit: after `wait`, or a test's longer
  // least wait.
  Clock::time_point unit_deadline(Clock::duration wait) const {
    return Clock::now() + std::max(wait, Clock::duration(hooks_.least_unit_wait));
  }

  // One finished unit per picture, oldest first; none while the library holds them all. Every
  // unit goes through the repeat maker on its way out; a still picture is left to the library
  // until it has refined it, and repeats follow from then on.
  EncodedUnit next_ready() {
    if (units_.empty()) return EncodedUnit{};
    LibraryUnits::Next next = units_.take();
    if (repeats_on_ && av1_repeats_.take(next.unit.bytes)) units_.went_out(next.unit, next.still);
    return std::move(next.unit);
  }

  // Brings the picture into the library's buffer; true when the buffer already held it (the
  // capture's unchanged picture: same storage, same serial).
  Result<bool> convert(const Picture& picture, bool letterbox, float sdr_white) {
    const void* storage = picture.pixels ? static_cast<const void*>(picture.pixels.get())
                                         : picture.native.get();
    const ConvertedPicture wanted{storage, picture.serial, letterbox, sdr_white};
    if (picture.serial != 0 && wanted == converted_) return true;
    const ConvertedPicture previous = converted_;
    converted_ = ConvertedPicture{};
    // Only the changed rows when the buffer holds the picture they changed from.
    const bool changed_only = picture.base_serial != 0 && previous.serial == picture.base_serial &&
                              previous.letterbox == letterbox && previous.sdr_white == sdr_white;
    if (Status done = converter_.convert(picture, picture_.target(), letterbox, sdr_white, changed_only);
        !done) {
      return done.error();
    }
    converted_ = wanted;
    return false;
  }

  Status send(bool still) {
    if (Status sent = session_->send(picture_.io(), picture_.size()); !sent) {
      answers_.refused();
      return sent;
    }
    units_.sent(still);
    answers_.fed();
    return ok_status();
  }

  // Opens the instance for the next key frame on a thread of its own, unless one is opened.
  void prepare_spare_session() {
    if (spare_.valid()) return;
    spare_ = std::async(std::launch::async, [params = params_, hold = hooks_.before_opening_ahead] {
      if (hold) hold();
      return SvtSession::open(params);
    });
  }

  // Whether the instance opened ahead is ready, waiting for it up to `wait`.
  bool spare_ready_within(Clock::duration wait) const {
    return spare_.valid() && spare_.wait_for(wait) == std::future_status::ready;
  }

  // The instance opened ahead, which is ready, replaces the current one; the old one shuts
  // down on a thread of its own and what it still held is dropped: the key frame replaces it.
  // The next call opens the next instance ahead.
  Status restart() {
    auto fresh = spare_.get();
    if (!fresh) return fresh.error();
    retire(std::move(session_));
    session_ = std::move(*fresh);
    units_.clear();
    answers_.restarted();
    return ok_status();
  }

  // Takes every finished unit; waits (until the deadline) for one while the library holds more
  // than the one picture it keeps until it is given the next.
  Status collect(Clock::time_point deadline) {
    for (;;) {
      for (;;) {
        auto unit = session_->poll();
        if (!unit) return unit.error();
        if (!*unit) break;
        answers_.answered();
        units_.finished(std::move(**unit));
      }
      if (!units_.empty() || session_->outstanding() <= 1 || Clock::now() >= deadline) {
        // A library fed pictures that gave no unit for the whole limit is replaced.
        if (answers_.check()) return Error{library_silent_text()};
        return ok_status();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  EncoderParams params_;
  SvtAv1TestHooks hooks_;
  PlanarPicture picture_;
  PictureConverter converter_;
  std::unique_ptr<SvtSession> session_;
  // The instance opened ahead for the next key frame that must come from a new one.
  std::future<Result<std::unique_ptr<SvtSession>>> spare_;
  // What the picture buffer holds now.
  ConvertedPicture converted_;
  LibraryUnits units_;
  LibraryAnswers answers_;  // the library's, across its instances
  std::int64_t since_key_ = 0;  // pictures (repeats too) since the last key picture
  bool key_asked_ = false;      // a key frame asked for has not been made yet
  Av1RepeatPictures av1_repeats_;
  bool repeats_on_ = false;
  bool repeats_omitted_ = false;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>> create_svt_av1_encoder(const EncoderParams& params,
                                                              SvtAv1TestHooks hooks) {
  if (params.width < 64 || params.height < 64) return Error{"Tamaño de salida no válido"};
  auto encoder = std::make_unique<SvtAv1Encoder>(params, std::move(hooks));
  if (Status opened = encoder->open(); !opened) return opened.error();
  return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

bool svt_av1_next_key_instance_open(VideoEncoder& encoder, std::chrono::milliseconds wait) {
  auto* svt = dynamic_cast<SvtAv1Encoder*>(&encoder);
  return svt != nullptr && svt->next_key_instance_open(wait);
}

}  // namespace kq
