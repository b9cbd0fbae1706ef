// ASCII-only case handling for protocol and file-system names (header names, host names, file
// extensions, process names): bytes outside A-Z, UTF-8 included, are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace kq {

std::string ascii_lower(std::string_view text);

// Equal when each byte pair is equal after A-Z are taken as a-z.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kq
