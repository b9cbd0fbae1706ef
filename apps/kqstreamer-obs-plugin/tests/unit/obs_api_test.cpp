/*
 * Tests that bind the OBS function table by name and that find OBS exports only inside OBS.
 * bind_obs_api asks a resolver for each slot name in turn. table_resolver records every name in
 * g_looked_up and returns a dummy function unless the name is in g_missing, so each binding test
 * clears both globals first. The tests check the order and number of lookups, that a missing
 * required name fails with that name in the error and ends the lookups, that missing optional
 * names leave null slots, and that install_obs_api keeps whichever table it was given first.
 */
#include "obsapi/obs_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_obs_api.h"
#include "obs/obs_resolve.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kq {
namespace {

// A resolver over a set of names, recording every lookup.
std::vector<std::string> g_looked_up;
// Names for which table_resolver returns null; a name left here from an earlier test would change
// the next binding, hence the resets.
std::set<std::string> g_missing;

// Its address is returned for every name that is found, so each bound slot compares non-null.
void some_function() {}

// The name is recorded before the missing check, so a failing lookup still counts in g_looked_up;
// the slot + 1 expectation below depends on this.
ObsRawFn table_resolver(const char* name) {
  g_looked_up.emplace_back(name);
  if (g_missing.count(name)) return nullptr;
  return &some_function;
}

// Stringizing each entry of the slot list gives the names in slot order, so kSlotNames[i] is the
// name of slot i. The failure test treats the first kObsApiRequiredCount entries as the required
// ones.
const char* const kSlotNames[] = {
#define KQ_NAME(name, required) #name,
    KQ_OBS_API_SLOTS(KQ_NAME)
#undef KQ_NAME
};

TEST(ObsApiBinding, LooksUpAllSlotsInOrder) {
  g_looked_up.clear();
  g_missing.clear();
  auto api = bind_obs_api(table_resolver);
  ASSERT_TRUE(api.ok());
  ASSERT_EQ(g_looked_up.size(), kObsApiSlotCount);
  EXPECT_EQ(g_looked_up.front(), "obs_register_source_s");
  // Pinning one middle position, not just the ends, catches a reordering inside the slot list.
  EXPECT_EQ(g_looked_up[19], "obs_get_video_frame_time");
  EXPECT_EQ(g_looked_up.back(), "obs_frontend_recording_stop");
  EXPECT_NE(api->obs_frontend_recording_stop, nullptr);
}

TEST(ObsApiBinding, MissingRequiredNameFailsAndStopsTheLookup) {
  for (std::size_t slot = 0; slot < kObsApiRequiredCount; ++slot) {
    g_looked_up.clear();
    g_missing = {kSlotNames[slot]};
    auto api = bind_obs_api(table_resolver);
    ASSERT_FALSE(api.ok()) << kSlotNames[slot];
    EXPECT_NE(api.error_text().find(kSlotNames[slot]), std::string::npos);
    // Names 0 through slot were asked for and nothing after, e.g. a missing slot 0 gives exactly
    // one lookup.
    EXPECT_EQ(g_looked_up.size(), slot + 1);
  }
}

TEST(ObsApiBinding, MissingOptionalNamesStayNull) {
  g_looked_up.clear();
  // All six are optional: binding still succeeds and goes on to look up every slot.
  g_missing = {"obs_enum_outputs", "obs_queue_task", "obs_frontend_streaming_start",
               "obs_frontend_streaming_stop", "obs_frontend_recording_start",
               "obs_frontend_recording_stop"};
  auto api = bind_obs_api(table_resolver);
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(api->obs_enum_outputs, nullptr);
  EXPECT_EQ(api->obs_queue_task, nullptr);
  EXPECT_EQ(api->obs_frontend_streaming_start, nullptr);
  EXPECT_NE(api->obs_get_active_fps, nullptr);
  EXPECT_EQ(g_looked_up.size(), kObsApiSlotCount);
}

// Addresses are compared rather than contents, so the check holds even if an earlier test in the
// process installed a table first.
TEST(ObsApiBinding, TableIsWrittenOnce) {
  const ObsApi& first = install_obs_api(test::fake_obs_table());
  ObsApi other;
  const ObsApi& second = install_obs_api(other);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(obs_api(), &first);
  EXPECT_NE(obs_api()->obs_register_source_s, nullptr);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Outside OBS nothing is found, and looking never loads OBS's libraries.
TEST(ObsResolve, FindsNothingOutsideObsAndLoadsNothing) {
  // The test binary has no OBS loaded, so neither the core nor the frontend name resolves.
  EXPECT_EQ(resolve_obs_export("obs_register_source_s"), nullptr);
  EXPECT_EQ(resolve_obs_export("obs_frontend_streaming_start"), nullptr);
#if defined(_WIN32)
  EXPECT_EQ(GetModuleHandleA("obs.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleA("obs-frontend-api.dll"), nullptr);
#else
  // RTLD_NOLOAD returns a handle only for a library that is already loaded, so null shows the
  // lookups above did not load it.
  EXPECT_EQ(dlopen("libobs.so.0", RTLD_NOLOAD | RTLD_NOW), nullptr);
  EXPECT_EQ(dlopen("libobs-frontend-api.so.0", RTLD_NOLOAD | RTLD_NOW), nullptr);
#endif
}

#if defined(_WIN32)
TEST(ObsResolve, LoadingIntoObs) {
  GTEST_SKIP() << "loading the module into OBS is tested on Linux only (fake libobs and "
                  "Debian's libobs); this build has no OBS to load into";
}
#endif

}  // namespace
}  // namespace kq
