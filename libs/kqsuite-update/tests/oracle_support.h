// Reference values for the tests: a committed set made by tests/oracle/oracle.py (checked by
// every build, also under wine), and fresh random cases from the same script at test time
// (native build only; it needs /usr/bin/python3 with its cryptography module).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kq::update::testing {

struct OracleCase {
  const char* field[4];
};

#include "fixtures/oracle_fixtures.inc"

// Hex to bytes; "-" stands for no bytes.
inline std::string unhex(std::string_view hex) {
  std::string out;
  if (hex == "-") return out;
  auto nibble = [](char c) {
    return c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

inline std::string tohex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kHex[static_cast<std::uint8_t>(c) >> 4];
    out += kHex[static_cast<std::uint8_t>(c) & 15];
  }
  return out;
}

template <class Bytes>
std::string tohex_array(const Bytes& bytes) {
  return tohex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline unsigned random_seed() { return std::random_device{}(); }

// Runs oracle.py with the arguments and splits its lines into fields. Returns false (and the
// test should skip) where no script can run.
inline bool run_oracle(const std::string& arguments,
                       std::vector<std::vector<std::string>>& rows) {
#ifdef _WIN32
  (void)arguments;
  (void)rows;
  return false;
#else
  const std::string command = std::string(KQ_UPDATE_TEST_PYTHON) + " " +
                              KQ_UPDATE_TEST_SCRIPTS + "/oracle.py " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string output;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  if (::pclose(pipe) != 0) return false;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) fields.push_back(word);
    if (!fields.empty()) rows.push_back(std::move(fields));
  }
  return true;
#endif
}

}  // namespace kq::update::testing

#ifdef _WIN32
#define KQ_ORACLE_OR_SKIP(arguments, rows)                                                 \
  GTEST_SKIP() << "the Python oracle runs in the native build; the committed reference " \
                  "values are checked here"
#else
#define KQ_ORACLE_OR_SKIP(arguments, rows) \
  ASSERT_TRUE(::kq::update::testing::run_oracle(arguments, rows)) << "oracle.py " << (arguments)
#endif
