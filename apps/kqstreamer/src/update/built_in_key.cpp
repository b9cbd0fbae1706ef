// The update site's public key, given to this program file at build time
// (CMake cache variable KQ_UPDATE_PUBLIC_KEY).
#include "update/update_settings.h"

namespace kq {

std::string_view built_in_update_public_key() { return KQ_UPDATE_PUBLIC_KEY "\n"; }

}  // namespace kq
