/*
 * Reads the paired-device store from a file, turning any read or parse failure into an empty store
 * rather than an error.
 */
#include "paired_store.h"

#include "data_files.h"

namespace kq {

PairedStore load_paired_store_from(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return {};
  Result<PairedStore> store = read_paired_store(*text);
  if (!store) return {};
  return std::move(store).value();
}

}  // namespace kq
