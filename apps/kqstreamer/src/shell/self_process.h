// The running process: its id, its arguments, ending it at once, DPI awareness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

std::uint32_t current_process_id();

// The program's arguments without the program name: on Windows the process command line split
// by the Windows rules (UTF-8), on Linux argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// Writes UTF-8 text to the program's standard output: on Windows, where the program has no
// console of its own, to the redirected output or else to the console of the process that
// started it (nothing when there is neither).
void write_standard_output(std::string_view text);

// Ends the process at once with this code; other threads are not waited for.
[[noreturn]] void exit_process_now(int code);

// Per-monitor DPI awareness on Windows; nothing elsewhere. Failures are ignored.
void make_dpi_aware();

}  // namespace kq
