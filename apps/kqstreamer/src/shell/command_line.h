// The program's command line: splitting a Windows command line into arguments and the options
// of the normal start (the update hand-off's apply request is update/apply_request.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/apply_request.h"

namespace kq {

inline constexpr std::uint16_t kDefaultHttpPort = 8870;
// The highest first port: the 25 ports tried from there must stay within 65535.
inline constexpr std::uint16_t kHighestStartPort = 65510;
inline constexpr int kHttpPortTries = 25;

struct CommandLineOptions {
  bool demo = false;
  bool no_window = false;
  bool startup = false;
  bool no_tray = false;
  std::optional<std::string> role;  // "sender", "receiver" or "both"
  std::uint16_t port = kDefaultHttpPort;
  bool uninstall = false;
  bool silent = false;
  bool no_elevate = false;

  // No single-instance probe.
  bool skip_probe() const { return no_window || demo; }
  // The app window is not opened at start.
  bool no_open() const { return startup || no_window; }
};

// Splits a command line by the Windows rules. The program name (up to the first space or tab
// outside double quotes) is not part of the result.
std::vector<std::string> split_command_line(std::string_view line);

// The options of a normal start (any other argument is ignored).
CommandLineOptions parse_options(const std::vector<std::string>& args);

// True when an argument is exactly "--help" or "-h": the program prints help_text and ends.
bool wants_help(const std::vector<std::string>& args);

// The options the program reads, one line each, after a usage line.
std::string help_text();

// An unsigned decimal number with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace kq
