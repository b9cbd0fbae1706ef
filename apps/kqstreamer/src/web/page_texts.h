// The page's texts that name what the program runs on. The page is written for the Windows
// build (DXGI and WGC capture, NVIDIA encoders, "al iniciar Windows"); the Linux build serves
// it with those texts replaced by its own (X11 capture, no HDR, "al iniciar sesión", programs
// without ".exe").
#pragma once

#include <string>
#include <string_view>

namespace kq {

struct PageText {
  std::string_view windows_text;
  std::string_view linux_text;
};

// Every replacement, each text exactly as the page has it.
extern const PageText kLinuxPageTexts[9];

// The page with every Windows text of the table replaced by its Linux text.
std::string linux_page(std::string_view html);

}  // namespace kq
