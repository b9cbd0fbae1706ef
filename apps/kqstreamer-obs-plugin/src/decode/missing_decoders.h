// The decoders this process found missing. A hardware decoder that does not open (no such
// device, no driver library) is tried once per process, not at every decoder made: trying costs
// the decode worker time, and FFmpeg reports each failed try on OBS's output (for instance
// "Cannot load libnvcuvid.so.1").
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

class MissingDecoders {
 public:
  bool missing(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  void note(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.emplace_back(name);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// The process's own list (both decode workers share it).
inline MissingDecoders& process_missing_decoders() {
  static MissingDecoders missing;
  return missing;
}

}  // namespace kq
