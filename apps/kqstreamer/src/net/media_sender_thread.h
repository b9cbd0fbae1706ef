// Names the calling thread as the system's tools show it (debuggers, process lists).
#pragma once

namespace kq {

// The media sender's thread name.
inline constexpr const char* kMediaSenderThreadName = "kq-video-tx";

// Best effort: a system that cannot name threads leaves the name unchanged.
void name_current_thread(const char* name);

}  // namespace kq
