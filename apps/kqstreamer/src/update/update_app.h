// The application's one updater state: built from the build settings and the running program,
// created once by main before the web server starts.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "update/update_install.h"
#include "update/update_state.h"

namespace kq {

// The folders, version, key and addresses of this program.
UpdateConfig program_update_config(std::string_view public_key_text);

// Creates the process-wide state once (a later call returns the first one).
std::shared_ptr<UpdateState> install_update_state(std::function<void()> quit, std::string_view public_key_text);

// The process-wide state, or null before install_update_state.
std::shared_ptr<UpdateState> update_state();

// The reasons that block an installation now (a running stream, OBS running with the plug-in).
std::vector<std::string> update_blockers();

}  // namespace kq
