/* A DLL named like the system's shader compiler whose D3DCompile only answers 0x8BAD0047. The
   Windows tests put it where a load by bare name would find it: the program must never load it. */
#include <windows.h>

__declspec(dllexport) HRESULT WINAPI D3DCompile(const void* source, SIZE_T size, const char* name,
                                                const void* macros, void* include,
                                                const char* entry, const char* target,
                                                UINT flags, UINT effect_flags, void** code,
                                                void** messages) {
  (void)source, (void)size, (void)name, (void)macros, (void)include, (void)entry, (void)target;
  (void)flags, (void)effect_flags;
  if (code != NULL) *code = NULL;
  if (messages != NULL) *messages = NULL;
  return (HRESULT)0x8BAD0047L;
}
