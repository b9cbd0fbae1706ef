/*
 * Lists IPv4 interface addresses on Windows with GetAdaptersAddresses, one entry for each unicast
 * address of each adapter, and sorts them by interface number.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "net/local_interfaces.h"

namespace kq {

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is only known once asked; it may grow between the two calls.
  std::vector<unsigned char> buffer(16 * 1024);
  // On overflow GetAdaptersAddresses writes the size it needs into `size`, and the next attempt
  // resizes the buffer to it. After four overflows the listing gives up and returns empty.
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      // s_addr is in network byte order, so its bytes in memory are the address's dotted parts in
      // order.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
      InterfaceAddress entry;
      // AdapterName can be null; the entry then gets an empty name.
      entry.name = adapter->AdapterName != nullptr ? adapter->AdapterName : "";
      entry.index = adapter->IfIndex;
      entry.address = IpAddress::v4(b[0], b[1], b[2], b[3]);
      entry.up = adapter->OperStatus == IfOperStatusUp;
      entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // An adapter with a gateway carries a default route.
      entry.default_route = adapter->FirstGatewayAddress != nullptr;
      out.push_back(std::move(entry));
    }
  }
  // stable_sort keeps the system's adapter order among addresses of the same interface.
  std::stable_sort(out.begin(), out.end(),
                   [](const InterfaceAddress& a, const InterfaceAddress& b) { return a.index < b.index; });
  return out;
}

}  // namespace kq
