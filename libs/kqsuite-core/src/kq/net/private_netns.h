// Private network namespaces for tests that send multicast or broadcast datagrams: the test
// program runs itself again inside a new user and network namespace (`unshare -rn`), where
// only its own loopback interface exists, so nothing it sends can leave the machine.
// Linux only; on Windows every call reports that namespaces are not available.
#pragma once

#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

// True only in a process started by run_in_private_netns whose network namespace really
// differs from the one of the process that started it.
bool in_private_netns();

// Starts this program again as `unshare -rn <program> args...`, waits for it and returns its
// exit code.
Result<int> run_in_private_netns(const std::vector<std::string>& args);

// Inside the private namespace: brings the loopback interface up with multicast on and routes
// the multicast block and the limited broadcast address to it. Refuses to run anywhere else.
Status setup_private_netns_loopback();

}  // namespace kq
