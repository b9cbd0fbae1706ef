/*
 * Builds and recognizes the temporary names that write_file_replace writes beside a target, and
 * sweeps up leftover ones. temporary_sibling appends ".<pid>.<counter>.tmp" to the target's name.
 * temporary_sibling_pid reads that tail back from the right. remove_stale_temporaries takes each
 * parsed pid, together with a caller-supplied liveness test and the file's age, and deletes the
 * leftovers that no running save can still own.
 */
#include "kq/core/files.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace kq {

// A temporary name beside the target that no other writer, in this process or another, uses
// at the same moment.
std::filesystem::path temporary_sibling(const std::filesystem::path& path, unsigned long pid) {
  // Shared by every thread of the process. fetch_add hands out distinct numbers, so two saves of
  // the same target in one process never get the same name.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path name = path.filename();
  name += "." + std::to_string(pid) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  return path.parent_path() / name;
}

namespace {

bool all_digits(std::string_view text) {
  // Each of the counter and pid parts must be non-empty ASCII digits, at most 18 of them.
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<unsigned long> temporary_sibling_pid(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  // Traced from the right: "a.json.42.7.tmp" gives rest "a.json.42", counter "7" and pid 42.
  // ".42.7.tmp" fails at pid_dot == 0, so a name before the pid is required.
  if (file_name.size() <= kSuffix.size() || file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view rest = file_name.substr(0, file_name.size() - kSuffix.size());
  const auto counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos || !all_digits(rest.substr(counter_dot + 1))) return std::nullopt;
  rest = rest.substr(0, counter_dot);
  const auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0 || !all_digits(rest.substr(pid_dot + 1))) return std::nullopt;
  return std::stoul(std::string(rest.substr(pid_dot + 1)));
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const std::function<bool(unsigned long)>& running, std::chrono::seconds max_age) {
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return 0;
  // Uses the same clock that last_write_time reports in, so the age below is a plain difference.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // An iteration error ends the sweep; files removed before it are still counted.
    if (error) break;
    const std::u8string name = it->path().filename().u8string();
    const auto pid = temporary_sibling_pid(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    if (!pid) continue;
    std::error_code kind_error;
    // is_regular_file follows links, so is_symlink is also checked to skip a link that points at a
    // regular file.
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
    std::error_code time_error;
    const auto written = it->last_write_time(time_error);
    // A file whose time cannot be read counts as young, so only a dead pid removes it. An old file
    // goes even when its pid runs: with max_age 10 min, an 11-minute-old file of a live pid is
    // deleted.
    const bool old = !time_error && now - written > max_age;
    if (!old && running(*pid)) continue;
    std::error_code remove_error;
    if (std::filesystem::remove(it->path(), remove_error)) ++removed;
  }
  return removed;
}

}  // namespace kq
