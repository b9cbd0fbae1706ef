// The paired-device store of the sender application on this computer, read fresh whenever it
// is needed; the plug-in never writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kq/proto/records.h"

namespace kq {

// The store in the file; an empty device list when the file is missing, unreadable, too large
// or not a store (only white space may follow the document).
PairedStore load_paired_store_from(const std::filesystem::path& path);

// The store of one file, read again only when the file changed (its size or modification time)
// or appeared or went away since the last look.
class PairedStoreCache {
 public:
  explicit PairedStoreCache(std::filesystem::path path) : path_(std::move(path)) {}
  const PairedStore& get();
  // How many times the file was read.
  std::size_t reads() const { return reads_; }

 private:
  struct Stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const Stamp&) const = default;
  };
  std::filesystem::path path_;
  std::optional<std::optional<Stamp>> seen_;  // outer: looked at all; inner: the file existed
  PairedStore store_;
  std::size_t reads_ = 0;
};

// The addresses of the store's devices, from a PairedStoreCache of the file: what the hub's
// paired_senders looks at. Not for use by two threads at once.
std::function<std::vector<std::string>()> paired_addresses_in(std::filesystem::path path);

}  // namespace kq
