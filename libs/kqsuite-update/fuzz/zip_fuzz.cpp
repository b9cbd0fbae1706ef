// Fuzz target: an archive in memory goes through the directory reader, the extraction plan,
// the bounds check and every entry's data, as the package reader does before writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kq/update/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  kq::Result<std::vector<kq::update::ZipEntry>> entries = kq::update::read_zip_directory(archive);
  if (!entries) return 0;
  kq::Result<std::vector<kq::update::ExtractionItem>> plan =
      kq::update::plan_extraction(*entries, kq::update::kPackageTopFolder);
  if (plan) {
    for (const kq::update::ExtractionItem& item : *plan) {
      for (const std::string& piece : item.pieces) {
        if (piece.empty() || piece == "." || piece == ".." || piece.find('/') != std::string::npos ||
            piece.find(':') != std::string::npos) {
          std::abort();
        }
      }
    }
    if (!kq::update::check_plan_bounds(archive, *entries, *plan)) return 0;
  }
  for (const kq::update::ZipEntry& entry : *entries) {
    kq::Result<std::string> bytes = kq::update::read_zip_entry(archive, entry);
    if (bytes.ok() && entry.method == 8 && bytes->size() > entry.uncompressed_size) std::abort();
  }
  return 0;
}
