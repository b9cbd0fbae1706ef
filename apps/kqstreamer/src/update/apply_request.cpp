/*
 * Reads an apply request from the argument list. The two paths and the optional process id must
 * follow the first --apply-update directly, while --version, --from-version, --quiet and
 * --no-relaunch may stand anywhere.
 */
#include "update/apply_request.h"

#include <algorithm>
#include <string_view>

namespace kq {

std::optional<UpdateApplyRequest> parse_apply_update(const std::vector<std::string>& args) {
  auto at = std::find(args.begin(), args.end(), "--apply-update");
  if (at == args.end()) return std::nullopt;
  std::size_t index = static_cast<std::size_t>(at - args.begin());
  // Both paths must be present. With five arguments and --apply-update at index 3, index + 2 = 5
  // is out of range, so there is no request.
  if (index + 2 >= args.size()) return std::nullopt;
  UpdateApplyRequest request;
  request.new_dir = args[index + 1];
  request.install_dir = args[index + 2];
  if (index + 3 < args.size()) {
    const std::string& text = args[index + 3];
    std::uint64_t value = 0;
    // Ten digits at most keeps the value below 10^10, which fits in uint64 without overflow. A
    // value with a non-digit, or one over 4294967295, leaves pid at 0.
    bool valid = !text.empty() && text.size() <= 10;
    for (char c : text) {
      if (c < '0' || c > '9') valid = false;
      else value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (valid && value <= 0xFFFFFFFFu) request.pid = static_cast<std::uint32_t>(value);
  }
  // Takes the value after the first occurrence of the option. An option that is absent, or stands
  // last, gives an empty string.
  auto after = [&](std::string_view option) -> std::string {
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || it + 1 == args.end()) return {};
    return *(it + 1);
  };
  auto has_flag = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  request.version = after("--version");
  request.from_version = after("--from-version");
  request.quiet = has_flag("--quiet");
  request.no_relaunch = has_flag("--no-relaunch");
  return request;
}

}  // namespace kq
