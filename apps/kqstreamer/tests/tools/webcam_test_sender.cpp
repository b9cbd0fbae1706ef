// Streams the synthetic camera to one receiver the way a session's webcam thread does, for the
// plug-in's host tests (run inside their private network namespace).
//
// Usage: kq_webcam_test_sender <receiver-ip> <seconds> <webcam_resolution> <hevc|h264|av1>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "webcam/synthetic_camera.h"
#include "webcam/webcam_stream.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kq_webcam_test_sender <receiver-ip> <seconds> <resolution> <codec>\n");
    return 2;
  }
  const auto ip = kq::IpAddress::parse(argv[1]);
  if (!ip) {
    std::fprintf(stderr, "not an address: %s\n", argv[1]);
    return 2;
  }
  const std::string codec_name = argv[4];
  kq::AppConfig config;
  config.webcam_enabled = true;
  config.webcam_resolution = argv[3];
  config.webcam_fps = 30;
  config.codec = codec_name == "h264" ? kq::VideoCodec::h264
                                      : (codec_name == "av1" ? kq::VideoCodec::av1 : kq::VideoCodec::hevc);

  kq::WebcamStreamEnv env;
  env.settings = [config] { return config; };
  env.open_camera = [](const kq::WebcamStreamSettings&) -> kq::Result<kq::OpenedCamera> {
    return kq::OpenedCamera{kq::make_synthetic_camera(1280, 720, 30), "Patrón"};
  };
  env.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  kq::MediaTargets targets({kq::SocketAddress{*ip, 47922}});
  kq::StopFlag stop;
  std::thread stream([&] { kq::run_webcam_stream(stop, targets, env); });
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  stop.set();
  stream.join();
  return 0;
}
