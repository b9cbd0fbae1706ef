// The computer's own network host name, as the system reports it.
#pragma once

#include <optional>
#include <string>

namespace kq {

// The host name (Linux: gethostname; Windows: the NetBIOS computer name), nothing when empty or
// not readable.
std::optional<std::string> system_host_name();

}  // namespace kq
