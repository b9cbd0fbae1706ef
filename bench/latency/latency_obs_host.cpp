// OBS's side of the latency benchmark: Debian's libobs with a 1920 x 1080 60 fps NV12 video
// output, the plug-in loaded as OBS Studio loads it, one "KQ Streamer - Video" source (automatic
// sender choice) as output channel 0, and OBS's raw output callback sampling every composited
// picture. Each picture gives one line on standard output: the CLOCK_MONOTONIC instant of the
// callback in nanoseconds, the mean luma of a 16 x 16 block at the picture's centre and that of
// a block in the scrolling strip (which tells a new picture from a repeated one).
// Runs until its standard input closes. With KQ_LATENCY_OBS_BUFFERED=1 the source is switched
// back to OBS's buffered mode after the plug-in made it (for comparison).
//
// With a URL as second argument it shows OBS's own Media Source ("ffmpeg_source", MPEG-TS from
// that URL) instead, for the stock-tools comparison, set up as a user who wants little delay sets
// it up: no network buffering (OBS's default is 2 MB). KQ_LATENCY_MEDIA_BUFFERING_MB=<n> gives it
// n MB instead (2: OBS's default).
//
// Usage: latency_obs_host <plug-in module path> [media source URL]
#include <X11/Xlib.h>
#include <obs/obs.h>
#include <obs/obs-nix-platform.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::mutex g_out;

void on_raw_video(void*, video_data* frame) {
  const std::uint64_t now = monotonic_ns();
  if (frame == nullptr || frame->data[0] == nullptr) return;
  const auto block = [&](int top, int left) {
    unsigned sum = 0;
    for (int y = top; y < top + 16; ++y) {
      const std::uint8_t* row = frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0];
      for (int x = left; x < left + 16; ++x) sum += row[x];
    }
    return sum;
  };
  const unsigned centre = block(532, 952) / 256;
  const unsigned strip = block(172, 952);
  std::lock_guard<std::mutex> lock(g_out);
  std::printf("%llu %u %u\n", static_cast<unsigned long long>(now), centre, strip);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: latency_obs_host <module> [media source URL]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  if (!obs_startup("en-US", nullptr, nullptr)) {
    std::fprintf(stderr, "obs_startup failed\n");
    return 2;
  }
  obs_video_info video{};
  video.graphics_module = "libobs-opengl.so.29";
  video.fps_num = 60;
  video.fps_den = 1;
  video.base_width = video.output_width = 1920;
  video.base_height = video.output_height = 1080;
  video.output_format = VIDEO_FORMAT_NV12;
  video.adapter = 0;
  video.gpu_conversion = true;
  video.colorspace = VIDEO_CS_709;
  video.range = VIDEO_RANGE_PARTIAL;
  video.scale_type = OBS_SCALE_BILINEAR;
  if (const int rc = obs_reset_video(&video); rc != OBS_VIDEO_SUCCESS) {
    std::fprintf(stderr, "obs_reset_video failed: %d\n", rc);
    return 2;
  }
  const obs_audio_info audio{48000, SPEAKERS_STEREO};
  obs_reset_audio(&audio);

  const bool media_source = argc == 3;
  obs_module_t* module = nullptr;
  const char* module_path = media_source ? "/usr/lib/x86_64-linux-gnu/obs-plugins/obs-ffmpeg.so" : argv[1];
  const char* data_path = media_source ? "/usr/share/obs/obs-plugins/obs-ffmpeg" : "";
  if (obs_open_module(&module, module_path, data_path) != MODULE_SUCCESS || !obs_init_module(module)) {
    std::fprintf(stderr, "plug-in not loaded\n");
    return 2;
  }
  obs_data_t* settings = obs_data_create();
  if (media_source) {
    obs_data_set_bool(settings, "is_local_file", false);
    obs_data_set_string(settings, "input", argv[2]);
    obs_data_set_string(settings, "input_format", "mpegts");
    const char* buffering = std::getenv("KQ_LATENCY_MEDIA_BUFFERING_MB");
    obs_data_set_int(settings, "buffering_mb", buffering != nullptr ? std::atoi(buffering) : 0);
  }
  obs_source_t* source =
      obs_source_create(media_source ? "ffmpeg_source" : obs_get_latest_input_type_id("kq_streamer_video"),
                        media_source ? "Media" : "KQ video", settings, nullptr);
  obs_data_release(settings);
  if (source == nullptr) {
    std::fprintf(stderr, "no video source\n");
    return 2;
  }
  if (const char* buffered = std::getenv("KQ_LATENCY_OBS_BUFFERED"); buffered && *buffered == '1') {
    obs_source_set_async_unbuffered(source, false);
  }
  obs_set_output_source(0, source);
  obs_add_raw_video_callback(nullptr, on_raw_video, nullptr);

  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  {
    // OBS's own count of frames it rendered late (it repeats the previous output for those).
    std::lock_guard<std::mutex> lock(g_out);
    std::printf("lagged %u of %u\n", obs_get_lagged_frames(), obs_get_total_frames());
    std::fflush(stdout);
  }

  obs_remove_raw_video_callback(on_raw_video, nullptr);
  obs_set_output_source(0, nullptr);
  obs_source_release(source);
  obs_shutdown();
  return 0;
}
