#include <windows.h>

#include "decode/ffmpeg_api.h"

namespace kq {

namespace {
constexpr const char* kAvcodecNames[] = {
    "avcodec-62.dll", "avcodec-61.dll", "avcodec-60.dll",
    "C:\\Program Files\\obs-studio\\bin\\64bit\\avcodec-62.dll",
    "C:\\Program Files\\obs-studio\\bin\\64bit\\avcodec-61.dll"};
constexpr const char* kAvutilNames[] = {
    "avutil-60.dll", "avutil-59.dll", "avutil-58.dll",
    "C:\\Program Files\\obs-studio\\bin\\64bit\\avutil-60.dll",
    "C:\\Program Files\\obs-studio\\bin\\64bit\\avutil-59.dll"};
}  // namespace

std::span<const char* const> avcodec_module_names() { return kAvcodecNames; }
std::span<const char* const> avutil_module_names() { return kAvutilNames; }

void* find_ffmpeg_module(std::span<const char* const> names) {
  for (const char* name : names) {
    if (HMODULE loaded = ::GetModuleHandleA(name)) return loaded;
  }
  for (const char* name : names) {
    if (HMODULE loaded = ::LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return loaded;
  }
  return nullptr;
}

FfmpegRawFn ffmpeg_module_symbol(void* module, const char* name) {
  return reinterpret_cast<FfmpegRawFn>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace kq
