// The update package reader: a ZIP archive (stored and deflated entries, no ZIP64, no
// encryption) whose files under one top folder are unpacked into a work folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kq/result.h"

namespace kq::update {

// The package's single top folder.
inline constexpr std::string_view kPackageTopFolder = "KQStreamer";

// Bounds on untrusted packages: the package file itself, the sum of the declared sizes of the
// files one package unpacks, and the size of any one of them. The package and one entry are
// held in memory while it is unpacked, so both stay at a few times what a release needs (its
// largest file, the program, is well under 100 MB).
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxExtractedBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;

struct ZipEntry {
  std::string name;  // decoded (UTF-8 or code page 437), cut at a zero byte, '\' turned into '/'
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // corrected for data prepended to the archive
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

// One file to write: the entry's index and its path pieces below the top folder.
struct ExtractionItem {
  std::size_t entry = 0;
  std::vector<std::string> pieces;
};

// Finds the end record and reads the central directory of an archive held in memory.
Result<std::vector<ZipEntry>> read_zip_directory(std::string_view archive);

// The files to extract under top_folder, in directory order; folder entries, entries outside
// the top folder and its "data" and "tools" folders are left out. Unsafe paths fail with
// "ruta no permitida en el paquete: <name>", an empty plan with
// "el paquete no trae la carpeta <top_folder>".
Result<std::vector<ExtractionItem>> plan_extraction(const std::vector<ZipEntry>& entries,
                                                    std::string_view top_folder);

// Refuses a plan whose entries share archive bytes, whose declared sizes sum to more than
// kMaxExtractedBytes, or with one entry declared larger than kMaxEntryBytes. Entries whose local header cannot be read are left to read_zip_entry.
Status check_plan_bounds(std::string_view archive, const std::vector<ZipEntry>& entries,
                         const std::vector<ExtractionItem>& plan);

// The entry's data: local header checks, stored bytes or inflated bytes (never more than the
// declared size), and the CRC-32 check.
Result<std::string> read_zip_entry(std::string_view archive, const ZipEntry& entry);

// Unpacks the package's files below top_folder into destination (deleted first, once every
// path has passed its checks); returns the number of files written. Folders and files are
// created only below destination and links found there are never followed.
Result<std::size_t> extract_package(const std::string& package_path,
                                    const std::string& destination,
                                    std::string_view top_folder = kPackageTopFolder);

// Name bytes under IBM code page 437, as UTF-8.
std::string decode_cp437(std::string_view bytes);
// Name bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Every backslash replaced by a slash.
std::string normalize_zip_name(std::string_view name);

}  // namespace kq::update
