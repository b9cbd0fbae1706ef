// The update hand-off's apply request: the downloaded program's folder, the installation to
// replace and the process to wait for, as the updater passes them on the new program's
// command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq {

struct UpdateApplyRequest {
  std::string new_dir;
  std::string install_dir;
  std::uint32_t pid = 0;
  std::string version;
  std::string from_version;
  bool quiet = false;
  bool no_relaunch = false;
};

// The apply request when `--apply-update` stands with at least two arguments behind it.
std::optional<UpdateApplyRequest> parse_apply_update(const std::vector<std::string>& args);

}  // namespace kq
