// Media Foundation, loaded when first needed instead of linked: the program and its page start
// on Windows editions without Media Foundation (the "N" editions without the Media Feature
// Pack), and only what needs it (the hardware encoder, the webcam) reports that it is missing.
//
// Every Media Foundation function the program calls goes through this table:
//
//   auto mf = media_foundation();            // loads mfplat.dll (and mf.dll, mfreadwrite.dll)
//   if (!mf) return mf.error();              // "Media Foundation no está disponible ..."
//   HRESULT hr = (*mf)->create_sample(sample.GetAddressOf());
//
// The DLLs are taken from the system folder only. MFStartup runs once, when they are loaded.
// GUIDs and attribute helpers (mfuuid, the inline MFSetAttribute... helpers) need no DLL.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mftransform.h>

#include "kq/result.h"

namespace kq {

struct MediaFoundationApi {
  // mfplat.dll
  decltype(&::MFStartup) startup = nullptr;
  decltype(&::MFShutdown) shutdown = nullptr;
  decltype(&::MFTEnumEx) enum_transforms = nullptr;
  decltype(&::MFCreateMediaType) create_media_type = nullptr;
  decltype(&::MFCreateAttributes) create_attributes = nullptr;
  decltype(&::MFCreateDXGIDeviceManager) create_dxgi_device_manager = nullptr;
  decltype(&::MFCreateDXGISurfaceBuffer) create_dxgi_surface_buffer = nullptr;
  decltype(&::MFCreateSample) create_sample = nullptr;
  decltype(&::MFCreateMemoryBuffer) create_memory_buffer = nullptr;
  // mf.dll (capture devices); null when that DLL is missing
  decltype(&::MFEnumDeviceSources) enum_device_sources = nullptr;
  // mfreadwrite.dll (source reader); null when that DLL is missing
  decltype(&::MFCreateSourceReaderFromMediaSource) create_source_reader_from_media_source = nullptr;
};

// The loaded table (mfplat.dll with every function above and MFStartup done), or the error
// "Media Foundation no está disponible en este Windows: " and what failed.
Result<const MediaFoundationApi*> media_foundation();

// Initialises COM (multithreaded) on the calling thread and makes sure Media Foundation is
// loaded; the error as media_foundation().
Result<const MediaFoundationApi*> media_foundation_for_thread();

}  // namespace kq
