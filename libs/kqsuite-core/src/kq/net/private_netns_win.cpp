// Network namespaces do not exist on Windows; tests that need one are skipped there.
#include "kq/net/private_netns.h"

namespace kq {

bool in_private_netns() { return false; }

Result<int> run_in_private_netns(const std::vector<std::string>&) {
  return make_error("red privada", "no disponible en Windows");
}

Status setup_private_netns_loopback() { return make_error("red privada", "no disponible en Windows"); }

}  // namespace kq
