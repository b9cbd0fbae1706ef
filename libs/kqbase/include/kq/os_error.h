// Texts for failed system calls, in the two forms the system reports:
//   file and folder operations: "<system message> (os error N)"
//   COM / HRESULT calls:        "<message> (0x8007000E)", or the code alone without a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// The calling thread's last system error code (errno on Linux, GetLastError on Windows).
int last_os_error();

// The system's message for an error code, trailing white space removed.
std::string os_error_message(int code);

// "<system message> (os error N)".
std::string os_error_text(int code);

// The text of the calling thread's last error, as os_error_text.
std::string last_os_error_text();

// "<message> (0xXXXXXXXX)" with the message trimmed of trailing white space; the code alone
// ("0x80004005") when the message is empty.
std::string hresult_text(std::uint32_t code, std::string_view message);

// Trailing white space (space, tab, CR, LF, vertical tab, form feed) removed.
std::string_view trim_trailing_space(std::string_view text);

}  // namespace kq
