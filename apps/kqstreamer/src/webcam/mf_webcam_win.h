// Media Foundation for the webcam: the functions the camera code calls, looked up at run time in
// mfplat.dll, mf.dll and mfreadwrite.dll (a system without the media features still runs the
// program, without a webcam), the thread's COM and Media Foundation start-up, and the capture
// device enumeration. Included by the webcam's Windows files only.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "kq/result.h"
#include "webcam/webcam_devices.h"

namespace kq {

struct MfWebcamApi {
  HRESULT(WINAPI* startup)(ULONG version, DWORD flags) = nullptr;                  // MFStartup
  HRESULT(WINAPI* shutdown)() = nullptr;                                          // MFShutdown
  HRESULT(WINAPI* create_attributes)(IMFAttributes** out, UINT32 size) = nullptr;  // MFCreateAttributes
  HRESULT(WINAPI* create_media_type)(IMFMediaType** out) = nullptr;               // MFCreateMediaType
  HRESULT(WINAPI* enum_device_sources)(IMFAttributes* attributes, IMFActivate*** sources,
                                       UINT32* count) = nullptr;  // MFEnumDeviceSources
  HRESULT(WINAPI* create_source_reader)(IMFMediaSource* source, IMFAttributes* attributes,
                                        IMFSourceReader** reader) = nullptr;  // MFCreateSourceReaderFromMediaSource
};

// The functions, or the text naming the library or function that is missing.
Result<const MfWebcamApi*> mf_webcam_api();

// COM (multithreaded) and Media Foundation (lite) for the calling thread while it lives; the
// failures of both are ignored, as a thread that already has them goes on with them.
class MfThreadScope {
 public:
  MfThreadScope();
  ~MfThreadScope();
  MfThreadScope(const MfThreadScope&) = delete;
  MfThreadScope& operator=(const MfThreadScope&) = delete;

 private:
  bool com_ = false;
  bool mf_ = false;
};

// The video capture devices in enumeration order, with their activation objects.
struct MfCaptureDevices {
  std::vector<Microsoft::WRL::ComPtr<IMFActivate>> activates;
  std::vector<CaptureDeviceEntry> entries;
};

// The entries of an enumeration's activation objects (friendly name, symbolic link); takes over
// the `count` references of `sources` (not the array itself). A null object is unreadable.
MfCaptureDevices capture_devices_from_activates(IMFActivate** sources, UINT32 count);

// Needs an MfThreadScope on the calling thread. Errors: "Sin IMFAttributes" or the system's
// text of the failed call.
Result<MfCaptureDevices> enumerate_mf_capture_devices();

}  // namespace kq
