#include "kq/core/process.h"
#include "net/link_check.h"

namespace kq {

std::optional<std::string> query_active_adapter() {
  // run_powershell puts "-NoProfile" in front itself.
  // A hanging PowerShell must not hold the link monitor (or start-up) for ever.
  CommandOutput out = run_powershell(
      {"-Command",
       "Get-NetAdapter | Where-Object {$_.Status -eq 'Up'} | Select-Object -First 1 "
       "Name,InterfaceDescription,LinkSpeed,MediaType,PhysicalMediaType | ConvertTo-Json -Compress"},
      std::chrono::duration_cast<std::chrono::milliseconds>(kAdapterQueryTimeout));
  if (out.code != 0) return std::nullopt;
  return out.output;
}

}  // namespace kq
