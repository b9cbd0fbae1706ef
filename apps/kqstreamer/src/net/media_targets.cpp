/*
 * Keeps one session's media destination list behind a mutex and builds new lists for it. replace
 * and snapshot each hold the lock only for a swap or a copy, so a reader never sees a list half
 * changed. compose_send_targets builds a fresh list from its sources, for a caller to hand to
 * replace.
 */
#include "net/media_targets.h"

#include <algorithm>
#include <optional>

namespace kq {

// The swap moves the old list into the parameter, so it is freed only after the guard has released
// the lock.
void MediaTargets::replace(std::vector<SocketAddress> list) {
  std::lock_guard<std::mutex> guard(lock_);
  list_.swap(list);
}

std::vector<SocketAddress> MediaTargets::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_;
}

namespace {

std::optional<SocketAddress> media_address(std::string_view ip) {
  std::string text(ip);
  text += ':';
  text += std::to_string(kReceiverMediaPort);
  return SocketAddress::parse(text);
}

bool listed(const std::vector<SocketAddress>& list, const SocketAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

std::vector<SocketAddress> compose_send_targets(
    std::vector<SocketAddress> authenticated, std::string_view target_peer_ip,
    const std::function<std::vector<std::string>()>& paired_ips) {
  // Duplicates already among the authenticated receivers are kept as given; only the added
  // addresses are checked against the list.
  std::vector<SocketAddress> list = std::move(authenticated);
  if (!target_peer_ip.empty()) {
    if (auto target = media_address(target_peer_ip); target && !listed(list, *target)) {
      list.push_back(*target);
    }
  }
  // The paired addresses are used only as a fallback, so one authenticated receiver or a valid
  // target keeps every paired device out.
  if (list.empty() && paired_ips) {
    for (const std::string& ip : paired_ips()) {
      if (auto paired = media_address(ip); paired && !listed(list, *paired)) {
        list.push_back(*paired);
      }
    }
  }
  return list;
}

}  // namespace kq
