/*
 * Reads the paired-device store, falling back to an empty store when the file cannot be read or
 * parsed. PairedStoreCache re-reads the file only when its size or modification time changes, or
 * when it appears or disappears. paired_addresses_in wraps one shared cache in a closure that
 * returns the devices' IP addresses.
 */
#include "receive/paired_store.h"

#include <memory>

#include "receive/data_files.h"

namespace kq {

PairedStore load_paired_store_from(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return {};
  Result<PairedStore> store = read_paired_store(*text);
  if (!store) return {};
  return std::move(store).value();
}

const PairedStore& PairedStoreCache::get() {
  std::error_code error;
  std::optional<Stamp> now;
  const auto size = std::filesystem::file_size(path_, error);
  if (!error) {
    const auto modified = std::filesystem::last_write_time(path_, error);
    if (!error) now = Stamp{size, modified};
  }
  // The first call always loads because seen_ is empty; a file that is still missing matches an
  // inner nullopt and is not read again.
  if (seen_ && *seen_ == now) return store_;
  seen_ = now;
  store_ = now ? load_paired_store_from(path_) : PairedStore{};
  // A missing file yields an empty store without counting as a read.
  if (now) ++reads_;
  return store_;
}

std::function<std::vector<std::string>()> paired_addresses_in(std::filesystem::path path) {
  auto cache = std::make_shared<PairedStoreCache>(std::move(path));
  return [cache] {
    std::vector<std::string> addresses;
    for (const PairedDevice& device : cache->get().devices) addresses.push_back(device.ip);
    return addresses;
  };
}

}  // namespace kq
