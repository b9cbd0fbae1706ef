// DLLs of the system loaded at run time, taken from the system folder only. The program may
// run elevated: a DLL of the same name placed beside it, in the working folder or on the PATH
// is never loaded in its place.
#pragma once

#include <windows.h>
#include <d3dcommon.h>

namespace kq {

inline HMODULE load_system_library(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The system's HLSL compiler and the one function the program takes from it.
inline constexpr wchar_t kShaderCompilerDll[] = L"d3dcompiler_47.dll";

using D3DCompileFn = HRESULT(WINAPI*)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO*,
                                      ID3DInclude*, LPCSTR, LPCSTR, UINT, UINT, ID3DBlob**,
                                      ID3DBlob**);

// D3DCompile of the loaded compiler, or null.
inline D3DCompileFn find_d3d_compile(HMODULE compiler) {
  return reinterpret_cast<D3DCompileFn>(
      reinterpret_cast<void*>(GetProcAddress(compiler, "D3DCompile")));
}

}  // namespace kq
