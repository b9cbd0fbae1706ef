/*
 * Lists V4L2 capture nodes: v4l2_capture_entries scans a directory for videoN names, sorts them by
 * number and keeps those whose queried capabilities include both capture and streaming, with the
 * card name as name and the path as link. The query is a parameter so other capabilities can be
 * supplied; query_v4l2_node is the real one, passed by enumerate_capture_devices with /dev.
 */
#include "webcam/v4l2_devices_linux.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "kq/core/wide.h"

namespace kq {
namespace {

// The N of "videoN", or nothing for other names.
std::optional<unsigned> video_node_number(const std::string& name) {
  // One to six digits after "video" are needed, so n is at most 999999; "video" alone and
  // "video1x" give nothing, and "video01" gives 1.
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0 || name.size() > 5 + 6) return {};
  unsigned n = 0;
  for (std::size_t i = 5; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return {};
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return n;
}

}  // namespace

std::vector<CaptureDeviceEntry> v4l2_capture_entries(const std::filesystem::path& dev_dir,
                                                     const V4l2Query& query) {
  std::vector<std::pair<unsigned, std::string>> nodes;
  std::error_code ec;
  // The error_code form never throws: an unreadable directory or an error mid-scan ends the loop
  // with the nodes found so far.
  for (std::filesystem::directory_iterator it(dev_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto n = video_node_number(name)) nodes.emplace_back(*n, it->path().string());
  }
  // Sorted by number, so video2 comes before video10, unlike name order.
  std::sort(nodes.begin(), nodes.end());

  std::vector<CaptureDeviceEntry> entries;
  for (const auto& [number, path] : nodes) {
    const std::optional<V4l2NodeCaps> caps = query(path);
    if (!caps) continue;
    const std::uint32_t wanted = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    if ((caps->device_caps & wanted) != wanted) continue;
    CaptureDeviceEntry entry;
    entry.name = caps->card;
    entry.link = path;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<V4l2NodeCaps> query_v4l2_node(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  v4l2_capability cap{};
  const int rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
  ::close(fd);
  if (rc != 0) return {};
  V4l2NodeCaps caps;
  // The driver's text, made valid UTF-8 for the page.
  caps.card = utf8_lossy(std::string_view(
      reinterpret_cast<const char*>(cap.card),
      strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card)));
  // The node's own capabilities when the driver reports them, otherwise those of the whole device.
  caps.device_caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return caps;
}

std::vector<CaptureDeviceEntry> enumerate_capture_devices() {
  return v4l2_capture_entries("/dev", query_v4l2_node);
}

}  // namespace kq
