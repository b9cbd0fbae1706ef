// The Windows.Graphics.Capture interfaces this program calls, declared here from the public
// documentation of their ABI (the toolchain's headers do not carry them). Only the methods in
// vtable order matter; parameters that the program never touches are left opaque.
#pragma once

#include <windows.h>
#include <dxgi.h>
#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>

#include <cstdint>

// COM interfaces have no destructor in their vtable; a virtual one would shift every slot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kq::wgc {

// Passed by value to Recreate and CreateFreeThreaded, so its two 32-bit fields must keep this
// order and size.
struct SizeInt32 {
  std::int32_t width;
  std::int32_t height;
};

// One 64-bit count in 100-ns units. For example, 10 ms is 100000.
struct TimeSpan {
  std::int64_t duration;  // 100-ns units
};

// Windows.Graphics.DirectX.DirectXPixelFormat.B8G8R8A8UIntNormalized
inline constexpr std::int32_t kPixelFormatB8G8R8A8 = 87;

// Interface IDs that QueryInterface compares byte for byte. One wrong byte makes the query fail
// with E_NOINTERFACE rather than return a wrong interface.
inline constexpr GUID kIidGraphicsCaptureItemInterop = {
    0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
inline constexpr GUID kIidGraphicsCaptureItem = {
    0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
inline constexpr GUID kIidFramePoolStatics2 = {
    0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
inline constexpr GUID kIidFramePool = {
    0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
inline constexpr GUID kIidCaptureFrame = {
    0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
inline constexpr GUID kIidCaptureSession = {
    0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
inline constexpr GUID kIidCaptureSession2 = {
    0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
inline constexpr GUID kIidCaptureSession3 = {
    0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
inline constexpr GUID kIidCaptureSession5 = {
    0x67c0ea62, 0x1f85, 0x5061, {0x92, 0x5a, 0x23, 0x9b, 0xe0, 0xac, 0x09, 0xcb}};
inline constexpr GUID kIidClosable = {
    0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
inline constexpr GUID kIidDirect3DDevice = {
    0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
inline constexpr GUID kIidDxgiInterfaceAccess = {
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
// TypedEventHandler<GraphicsCaptureItem, IInspectable> (the item's Closed event).
inline constexpr GUID kIidItemClosedHandler = {
    0xe9c610c0, 0xa68c, 0x5bd9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6e, 0xee, 0xe2}};
// TypedEventHandler<Direct3D11CaptureFramePool, IInspectable> (the pool's FrameArrived event).
inline constexpr GUID kIidFrameArrivedHandler = {
    0x51a947f7, 0x79cf, 0x5a3e, {0xa3, 0xa5, 0x12, 0x89, 0xcf, 0xa6, 0xdf, 0xe8}};
inline constexpr GUID kIidAgileObject = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// Derives from IUnknown, not IInspectable, so its methods begin directly after QueryInterface,
// AddRef and Release, in the order declared here.
struct IGraphicsCaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid,
                                                     void** result) = 0;
};

// Both capture events take a delegate of this shape.
struct ITypedEventHandler : IUnknown {
  // The delegate's only method. Both the Closed and FrameArrived events call it with the sender
  // and an args object.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable* args) = 0;
};

// As with every IInspectable interface, its slots follow GetIids, GetRuntimeClassName and
// GetTrustLevel. Reordering or removing a method here would call the wrong slot.
struct IGraphicsCaptureItem : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  // The token written here is the one remove_Closed takes to unregister the handler.
  virtual HRESULT STDMETHODCALLTYPE add_Closed(ITypedEventHandler* handler,
                                               EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// Only the leading method is declared. That is enough as long as no slot before a called method is
// left out.
struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// Session2, Session3 and Session5 are separate interfaces reached by QueryInterface with their own
// IIDs. On a Windows without one of them the query fails, and that property simply cannot be set.
struct IGraphicsCaptureSession2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

struct IGraphicsCaptureSession3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

struct IGraphicsCaptureSession5 : IInspectable {
  // The shortest time between two frames, as a TimeSpan.
  virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};

// Reaching the D3D11 texture goes through the surface's
// IDirect3DDxgiInterfaceAccess::GetInterface.
struct IDirect3D11CaptureFrame : IInspectable {
  // The surface is a Windows.Graphics.DirectX.Direct3D11.IDirect3DSurface.
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// A frame pool owns the buffers that frames are delivered in. A session made from it captures the
// given item into those buffers.
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IInspectable* device, std::int32_t pixel_format,
                                             std::int32_t buffers, SizeInt32 size) = 0;
  // Can succeed with a null frame when none is waiting, so callers must check the pointer as well
  // as the HRESULT.
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(ITypedEventHandler* handler,
                                                     EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// Reached through the frame pool's activation factory. A free-threaded pool raises FrameArrived on
// a worker thread instead of a dispatcher queue.
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  // device: a Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice.
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IInspectable* device,
                                                       std::int32_t pixel_format,
                                                       std::int32_t buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** result) = 0;
};

// Close ends the object's use: a session stops capturing, and a pool frees its buffers.
struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Derives from IUnknown. GetInterface hands out the underlying DXGI or D3D11 interface asked for
// by its IID.
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** result) = 0;
};

}  // namespace kq::wgc

#pragma GCC diagnostic pop

// Exported by d3d11.dll: wraps a DXGI device as a WinRT Direct3D device.
extern "C" HRESULT WINAPI CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* dxgi_device,
                                                                IInspectable** graphics_device);
