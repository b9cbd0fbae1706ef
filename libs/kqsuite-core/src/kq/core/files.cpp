#include "kq/core/files.h"

#include <atomic>
#include <string>

namespace kq {

// A temporary name beside the target that no other writer, in this process or another, uses
// at the same moment.
std::filesystem::path temporary_sibling(const std::filesystem::path& path, unsigned long pid) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path name = path.filename();
  name += "." + std::to_string(pid) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  return path.parent_path() / name;
}

}  // namespace kq
