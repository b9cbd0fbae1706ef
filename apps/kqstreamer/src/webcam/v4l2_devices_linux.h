// The V4L2 capture nodes of this computer: /dev/video0, /dev/video1, ... in number order, each
// listed with its card name when it can capture video by streaming (the metadata nodes that
// cameras add beside their picture node are left out).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "webcam/webcam_devices.h"

namespace kq {

// What VIDIOC_QUERYCAP tells about one node.
struct V4l2NodeCaps {
  std::string card;
  std::uint32_t device_caps = 0;  // the node's own capabilities
};

using V4l2Query = std::function<std::optional<V4l2NodeCaps>(const std::string& path)>;

// The capture nodes among the "videoN" entries of `dev_dir`, asked through `query` (nothing:
// the node cannot be opened or asked, and is left out).
std::vector<CaptureDeviceEntry> v4l2_capture_entries(const std::filesystem::path& dev_dir,
                                                     const V4l2Query& query);

// VIDIOC_QUERYCAP on the node.
std::optional<V4l2NodeCaps> query_v4l2_node(const std::string& path);

}  // namespace kq
