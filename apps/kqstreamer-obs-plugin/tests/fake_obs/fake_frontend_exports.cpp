// The fake functions under OBS's exported C names.
#include "fake_obs.h"

using namespace kq::obs;

// Gives each wrapper C linkage and default visibility, so it is found under the plain OBS symbol
// name even when the build hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT void obs_frontend_streaming_start() { fakeobs::obs_frontend_streaming_start(); }
FAKE_EXPORT void obs_frontend_streaming_stop() { fakeobs::obs_frontend_streaming_stop(); }
FAKE_EXPORT void obs_frontend_recording_start() { fakeobs::obs_frontend_recording_start(); }
FAKE_EXPORT void obs_frontend_recording_stop() { fakeobs::obs_frontend_recording_stop(); }
