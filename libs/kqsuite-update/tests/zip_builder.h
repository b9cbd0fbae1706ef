// Builds ZIP archives byte by byte for tests, including malformed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kq/update/inflate.h"

namespace kq::update::testing {

struct TestEntry {
  std::string name;          // raw name bytes
  std::string content;       // the uncompressed bytes (the CRC is taken of these)
  std::uint16_t method = 0;  // 0 stores content; anything else stores `data` as given
  std::string data;          // the entry's bytes as stored when method != 0
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> uncompressed_size;
  std::optional<std::size_t> same_data_as;  // point the directory at an earlier entry's header
};

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string build_zip(const std::vector<TestEntry>& entries, const std::string& prefix = "",
                             const std::string& comment = "") {
  std::string body;
  std::string directory;
  std::vector<std::uint32_t> offsets;
  for (const TestEntry& e : entries) {
    const std::string& stored = e.method == 0 ? e.content : e.data;
    const std::uint32_t crc = e.crc.value_or(crc32(e.content));
    const std::uint32_t size = e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.content.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    if (e.same_data_as) {
      offset = offsets[*e.same_data_as];
    } else {
      put32(body, 0x04034B50);
      put16(body, 20);
      put16(body, e.flags);
      put16(body, e.method);
      put32(body, 0);
      put32(body, crc);
      put32(body, static_cast<std::uint32_t>(stored.size()));
      put32(body, size);
      put16(body, static_cast<std::uint32_t>(e.name.size()));
      put16(body, 3);  // a small extra field, skipped by readers
      body += e.name;
      body += "xyz";
      body += stored;
    }
    offsets.push_back(offset);
    put32(directory, 0x02014B50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(stored.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 2);  // a comment of two bytes
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += e.name;
    directory += "cc";
  }
  std::string out = prefix + body + directory;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));  // as if nothing were prepended
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace kq::update::testing
