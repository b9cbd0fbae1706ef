/*
 * On Linux the adapter query reads the sysfs network-class directory.
 */
#include "net/link_check.h"

namespace kq {

std::optional<std::string> query_active_adapter() { return adapter_json_from_sysfs("/sys/class/net"); }

}  // namespace kq
