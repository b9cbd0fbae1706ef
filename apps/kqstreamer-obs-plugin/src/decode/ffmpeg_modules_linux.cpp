#include <dlfcn.h>

#include "decode/ffmpeg_api.h"

namespace kq {

namespace {
constexpr const char* kAvcodecNames[] = {"libavcodec.so.62", "libavcodec.so.61", "libavcodec.so.60",
                                         "libavcodec.so.59"};
constexpr const char* kAvutilNames[] = {"libavutil.so.60", "libavutil.so.59", "libavutil.so.58",
                                        "libavutil.so.57"};
}  // namespace

std::span<const char* const> avcodec_module_names() { return kAvcodecNames; }
std::span<const char* const> avutil_module_names() { return kAvutilNames; }

void* find_ffmpeg_module(std::span<const char* const> names) {
  for (const char* name : names) {
    if (void* loaded = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) return loaded;
  }
  for (const char* name : names) {
    if (void* loaded = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return loaded;
  }
  return nullptr;
}

FfmpegRawFn ffmpeg_module_symbol(void* module, const char* name) {
  return reinterpret_cast<FfmpegRawFn>(::dlsym(module, name));
}

}  // namespace kq
