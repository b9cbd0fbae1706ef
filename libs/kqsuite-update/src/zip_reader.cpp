// ZIP package reader: end record, central directory, extraction plan and entry data.
#include "kq/update/zip_reader.h"

#include <algorithm>

#include "kq/ascii.h"
#include "kq/update/inflate.h"
#include "package_files.h"

namespace kq::update {
namespace {

// Error texts shared by the checks below; kZip64 is returned whenever a size, count or offset
// field holds its all-ones marker.
const char kNotZip[] = "File is not a zip file";
const char kZip64[] = "zip64 no soportado";

// Little-endian reads with no bounds check: callers make sure at + 2 (or at + 4) is at most the
// size. Bytes 0x34 0x12 read as 0x1234.
std::uint16_t u16_at(std::string_view b, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

std::uint32_t u32_at(std::string_view b, std::uint64_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) |
         (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

// Encodes one code point as UTF-8 without validating it; decode_cp437 only passes values below
// 0x10000.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Error path_refused(const std::string& name) {
  return Error{"ruta no permitida en el paquete: " + name};
}

// Where the entry's data begins, when its local header can be read.
struct DataSpan {
  // header is the local header's offset, and end is begin plus the compressed size;
  // check_plan_bounds tests header..end, so the local header counts as part of its entry.
  std::uint64_t header = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

Result<DataSpan> locate_data(std::string_view archive, const ZipEntry& entry) {
  const std::uint64_t size = archive.size();
  const std::uint64_t o = entry.local_header_offset;
  // Offsets are compared by subtracting from size, so no sum can wrap: the 4-byte signature, then
  // the 30-byte fixed header, then the data must each fit.
  if (o > size || size - o < 4 || u32_at(archive, o) != 0x04034B50) {
    return Error{"Bad magic number for file header"};
  }
  // Bit 0 of the flags marks encryption; such an entry is refused before its data is used.
  if ((entry.flags & 1) != 0) {
    return Error{"File '" + entry.name + "' is encrypted, password required for extraction"};
  }
  if (size - o < 30) return Error{kNotZip};
  // The data starts after the 30-byte header plus the name and extra lengths stored in the local
  // header, which can differ from the central ones: offset 100 with lengths 10 and 4 gives 144.
  const std::uint64_t begin = o + 30 + u16_at(archive, o + 26) + u16_at(archive, o + 28);
  if (begin > size || size - begin < entry.compressed_size) return Error{kNotZip};
  return DataSpan{o, begin, begin + entry.compressed_size};
}

}  // namespace

std::string decode_cp437(std::string_view bytes) {
  static constexpr char16_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // Bytes below 0x80 are kept; each higher byte is replaced by kHigh[b - 0x80] and encoded as
    // UTF-8.
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kHigh[b - 0x80]});
  }
  return out;
}

// Copies well-formed UTF-8 and writes the replacement character U+FFFD for bad input.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int extra = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    // Lead bytes C2 to F4 start a sequence; the narrowed second-byte ranges after E0, ED, F0 and
    // F4 refuse overlong forms, surrogates and values past 0x10FFFF. Any other lead byte becomes
    // one U+FFFD.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence becomes one replacement when it is cut short.
    std::size_t used = 1;
    bool complete = true;
    for (int k = 0; k < extra; ++k) {
      if (i + used >= n) {
        complete = false;
        break;
      }
      const std::uint8_t next = at(i + used);
      const std::uint8_t lo = k == 0 ? low : 0x80;
      const std::uint8_t hi = k == 0 ? high : 0xBF;
      if (next < lo || next > hi) {
        complete = false;
        break;
      }
      ++used;
    }
    if (complete) {
      out.append(bytes.substr(i, used));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // After a broken sequence, scanning resumes at the byte that failed: E2 82 41 gives one
    // U+FFFD, then 'A'.
    i += used;
  }
  return out;
}

// Backslashes become '/', so plan_extraction's split on '/' handles either separator.
std::string normalize_zip_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::vector<ZipEntry>> read_zip_directory(std::string_view archive) {
  const std::uint64_t size = archive.size();
  if (size < 22) return Error{kNotZip};
  // The end record is 22 bytes plus a comment of up to 65535 bytes, so it must start within the
  // last 65557; the search runs backward, and the pos == lowest test stops it before the unsigned
  // position wraps.
  const std::uint64_t lowest = size > 65557 ? size - 65557 : 0;
  std::uint64_t end_record = 0;
  bool found = false;
  for (std::uint64_t pos = size - 22;; --pos) {
    if (u32_at(archive, pos) == 0x06054B50) {
      end_record = pos;
      found = true;
      break;
    }
    if (pos == lowest) break;
  }
  if (!found) return Error{kNotZip};

  const std::uint16_t count = u16_at(archive, end_record + 10);
  const std::uint32_t directory_size = u32_at(archive, end_record + 12);
  const std::uint32_t directory_offset = u32_at(archive, end_record + 16);
  if (count == 0xFFFF || directory_offset == 0xFFFFFFFF) return Error{kZip64};
  // The directory must fit before the end record and is taken to end right there; shift is how far
  // the archive sits past where it claims to start, e.g. 1000 prepended bytes give shift 1000,
  // which is added to every local offset below.
  if (end_record < std::uint64_t{directory_size} + directory_offset) return Error{kNotZip};
  const std::uint64_t directory_start = end_record - directory_size;
  const std::uint64_t shift = directory_start - directory_offset;

  std::vector<ZipEntry> entries;
  entries.reserve(count);
  std::uint64_t pos = directory_start;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos > size || size - pos < 4 || u32_at(archive, pos) != 0x02014B50) {
      return Error{"Bad magic number for central directory"};
    }
    if (size - pos < 46) return Error{kNotZip};
    ZipEntry entry;
    entry.flags = u16_at(archive, pos + 8);
    entry.method = u16_at(archive, pos + 10);
    entry.crc32 = u32_at(archive, pos + 16);
    const std::uint32_t compressed = u32_at(archive, pos + 20);
    const std::uint32_t uncompressed = u32_at(archive, pos + 24);
    const std::uint16_t name_length = u16_at(archive, pos + 28);
    const std::uint16_t extra_length = u16_at(archive, pos + 30);
    const std::uint16_t comment_length = u16_at(archive, pos + 32);
    const std::uint32_t local_offset = u32_at(archive, pos + 42);
    if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF || local_offset == 0xFFFFFFFF) {
      return Error{kZip64};
    }
    // The name must fit after the 46-byte fixed record; the extra and comment lengths only move
    // pos, which the next iteration tests.
    if (size - pos - 46 < name_length) return Error{kNotZip};
    std::string_view raw = archive.substr(pos + 46, name_length);
    // The name is cut at its first NUL byte; flag bit 0x800 selects UTF-8 decoding, otherwise
    // decode_cp437 is used.
    raw = raw.substr(0, raw.find('\0'));
    entry.name = normalize_zip_name((entry.flags & 0x800) != 0 ? decode_utf8_lossy(raw)
                                                                 : decode_cp437(raw));
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.local_header_offset = local_offset + shift;
    entries.push_back(std::move(entry));
    pos += 46u + name_length + extra_length + comment_length;
  }
  return entries;
}

// Keeps file entries under top_folder + "/" and skips folder entries (trailing '/') and other
// names; "pkg/bin//app" becomes pieces {"bin","app"}. Each item keeps the entry's index and its
// pieces.
Result<std::vector<ExtractionItem>> plan_extraction(const std::vector<ZipEntry>& entries,
                                                    std::string_view top_folder) {
  const std::string prefix = std::string(top_folder) + "/";
  std::vector<ExtractionItem> plan;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string& name = entries[index].name;
    if (!name.empty() && name.back() == '/') continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    // A second slash right after the prefix, as in "pkg//etc/x", refuses the whole package.
    if (!rest.empty() && rest.front() == '/') return path_refused(name);

    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces from doubled slashes are dropped. At least one piece remains, because rest is
    // non-empty ("pkg/" itself ends with '/') and neither starts nor ends with '/'.
    while (start <= rest.size()) {
      std::size_t slash = rest.find('/', start);
      if (slash == std::string_view::npos) slash = rest.size();
      if (slash > start) pieces.emplace_back(rest.substr(start, slash - start));
      start = slash + 1;
    }
    for (const std::string& piece : pieces) {
      // Windows drops trailing dots and spaces from a name, so a piece made only of them
      // could still name the folder itself or its parent there.
      const bool only_dots_and_spaces = piece.find_first_not_of(". ") == std::string::npos;
      // Any of these refuses the whole package instead of skipping the entry.
      if (piece == "." || piece == ".." || only_dots_and_spaces ||
          piece.find(':') != std::string::npos) {
        return path_refused(name);
      }
    }
    // Items whose first piece is tools or data in any ASCII case are left out: "pkg/Tools/x" is
    // skipped.
    const std::string first = ascii_lower(pieces.front());
    if (first == "tools" || first == "data") continue;
    plan.push_back(ExtractionItem{index, std::move(pieces)});
  }
  // An archive with no extractable file under top_folder is an error, not an empty result.
  if (plan.empty()) return Error{"el paquete no trae la carpeta " + std::string(top_folder)};
  return plan;
}

Status check_plan_bounds(std::string_view archive, const std::vector<ZipEntry>& entries,
                         const std::vector<ExtractionItem>& plan) {
  std::uint64_t total = 0;
  struct Span {
    std::uint64_t begin, end;
    std::size_t entry;
  };
  std::vector<Span> spans;
  spans.reserve(plan.size());
  for (const ExtractionItem& item : plan) {
    const ZipEntry& entry = entries[item.entry];
    // Stored entries (method 0) are copied compressed_size bytes long, so that size counts too: a
    // declared size of 10 with a compressed size of 1000 counts 1000.
    total += std::max(entry.uncompressed_size, entry.method == 0 ? entry.compressed_size : 0);
    Result<DataSpan> span = locate_data(archive, entry);
    // Entries whose local header cannot be located are left out of the overlap test;
    // read_zip_entry rejects them later.
    if (span) spans.push_back(Span{span->header, span->end, item.entry});
  }
  if (total > kMaxExtractedBytes) {
    return Error{"el paquete descomprimido supera el tamaño máximo (" +
                 std::to_string(kMaxExtractedBytes) + " bytes)"};
  }
  for (const ExtractionItem& item : plan) {
    const ZipEntry& entry = entries[item.entry];
    if (std::max(entry.uncompressed_size, entry.method == 0 ? entry.compressed_size : 0) > kMaxEntryBytes) {
      return Error{"el archivo '" + entry.name + "' del paquete supera el tamaño máximo (" +
                   std::to_string(kMaxEntryBytes) + " bytes)"};
    }
  }
  // Two entries that read the same archive bytes (a header or data of one inside another's)
  // would let a small archive unpack many times its size.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Once the spans are sorted by start, comparing neighbours is enough: up to the first overlap
  // the spans are disjoint, so the previous span has the largest end so far. Two plan items on the
  // same header are caught as well.
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      return Error{"Overlapped entries: '" + entries[spans[i].entry].name +
                   "' (possible zip bomb)"};
    }
  }
  return ok_status();
}

Result<std::string> read_zip_entry(std::string_view archive, const ZipEntry& entry) {
  Result<DataSpan> span = locate_data(archive, entry);
  if (!span) return span.error();
  // Stored entries are copied as they are, and deflated ones are inflated with the declared
  // uncompressed size passed twice; the CRC of the result must match the one in the central
  // directory.
  const std::string_view raw =
      archive.substr(span->begin, static_cast<std::size_t>(entry.compressed_size));
  std::string data;
  if (entry.method == 0) {
    data.assign(raw);
  } else if (entry.method == 8) {
    Result<std::string> inflated = inflate(raw, entry.uncompressed_size, entry.uncompressed_size);
    if (!inflated) return inflated.error();
    data = std::move(inflated).value();
  } else {
    return Error{"compression type " + std::to_string(entry.method)};
  }
  if (crc32(data) != entry.crc32) return Error{"Bad CRC-32 for file '" + entry.name + "'"};
  return data;
}

// Everything is checked before the destination is touched, so a rejected package leaves it as it
// was; after that the destination is emptied and rebuilt, and an error part way through leaves the
// files already written in place.
Result<std::size_t> extract_package(const std::string& package_path,
                                    const std::string& destination,
                                    std::string_view top_folder) {
  bool too_big = false;
  Result<std::string> file = read_whole_file(package_path, kMaxPackageBytes, too_big);
  if (!file) {
    if (too_big) {
      return Error{"el paquete supera el tamaño máximo (" + std::to_string(kMaxPackageBytes) +
                   " bytes)"};
    }
    return file.error();
  }
  // archive views into file's buffer, which lives until the function returns.
  const std::string_view archive = *file;

  Result<std::vector<ZipEntry>> entries = read_zip_directory(archive);
  if (!entries) return entries.error();
  Result<std::vector<ExtractionItem>> plan = plan_extraction(*entries, top_folder);
  if (!plan) return plan.error();
  if (Status bounds = check_plan_bounds(archive, *entries, *plan); !bounds) return bounds.error();

  remove_tree(destination);
  if (Status made = create_folder(destination); !made) return made.error();
  for (const ExtractionItem& item : *plan) {
    const ZipEntry& entry = (*entries)[item.entry];
    bool link_found = false;
    // Every piece but the last is a folder; a link met on the way refuses the entry's path instead
    // of reporting the system error.
    Status folders = create_folders_below(destination, item.pieces, item.pieces.size() - 1,
                                          link_found);
    if (!folders) return link_found ? path_refused(entry.name) : folders.error();
    Result<std::string> data = read_zip_entry(archive, entry);
    if (!data) return data.error();
    if (Status written = write_file_replacing(join_path(destination, item.pieces), *data);
        !written) {
      return written.error();
    }
  }
  // The count returned is the number of files written, one per plan item.
  return plan->size();
}

}  // namespace kq::update
