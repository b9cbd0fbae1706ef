// Window capture through Windows.Graphics.Capture. Frames arrive on system worker threads; the
// frame handler cuts each one to the window's client area and writes it into the shared slot.
// The pipeline copies the slot's picture into a texture of its own while it holds the slot's
// lock, so it never encodes a picture that the handler is overwriting.
#include <dwmapi.h>
#include <roapi.h>
#include <winstring.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "capture/gpu_device_win.h"
#include "capture/window_capture.h"
#include "capture/window_geometry_win.h"
#include "capture/window_list.h"
#include "capture/wgc_interfaces_win.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// Clears the target first, so a failed query always leaves it empty; a null source gives E_POINTER
// without a call.
template <class T>
HRESULT query(IUnknown* from, const GUID& iid, ComPtr<T>& to) {
  to.Reset();
  if (from == nullptr) return E_POINTER;
  return from->QueryInterface(iid, reinterpret_cast<void**>(to.ReleaseAndGetAddressOf()));
}

// Shared between the frame handler on system threads and WgcCapture::newest_picture; every field
// is read and written only under lock. hdr 2 means no frame has been written yet.
struct FrameSlot {
  std::mutex lock;
  ComPtr<ID3D11Texture2D> texture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t hdr = 2;  // 0 BGRA8, 1 any other format, 2 empty
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The COM shape both event handlers share: IUnknown, IAgileObject, their delegate interface and
// IMarshal through the free-threaded marshaler; a count from 1; Invoke always answers S_OK.
class HandlerBase : public wgc::ITypedEventHandler {
 public:
  // The marshaler is aggregated with this object as its outer unknown; if creation fails,
  // marshaler_ stays null and IMarshal is not offered.
  explicit HandlerBase(const GUID& iid) : iid_(iid) {
    IUnknown* marshaler = nullptr;
    if (SUCCEEDED(CoCreateFreeThreadedMarshaler(static_cast<IUnknown*>(this), &marshaler))) {
      marshaler_ = marshaler;
    }
  }
  virtual ~HandlerBase() {
    if (marshaler_ != nullptr) marshaler_->Release();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // All accepted interfaces hand out the same pointer, the delegate interface.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, wgc::kIidAgileObject) ||
        IsEqualGUID(riid, iid_)) {
      *object = static_cast<wgc::ITypedEventHandler*>(this);
      AddRef();
      return S_OK;
    }
    // IMarshal goes to the free-threaded marshaler, so the handler can be called from any
    // apartment without a proxy.
    if (IsEqualGUID(riid, IID_IMarshal) && marshaler_ != nullptr) {
      return marshaler_->QueryInterface(riid, object);
    }
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the creator, who must Release after registering (see
  // start_window_capture).
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const std::int32_t left = --count_;
    if (left < 0) std::abort();  // released more often than referenced
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  GUID iid_;
  IUnknown* marshaler_ = nullptr;
  std::atomic<std::int32_t> count_{1};
};

class ClosedHandler final : public HandlerBase {
 public:
  explicit ClosedHandler(std::shared_ptr<std::atomic<bool>> closed)
      : HandlerBase(wgc::kIidItemClosedHandler), closed_(std::move(closed)) {}
  // Runs on a system thread; the atomic store is what WgcCapture::closed() reads.
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) override {
    closed_->store(true);
    return S_OK;
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

#pragma GCC diagnostic pop


#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class FrameArrivedHandler final : public HandlerBase {
 public:
  FrameArrivedHandler(std::shared_ptr<FrameSlot> slot, ComPtr<ID3D11Device> device,
                      ComPtr<ID3D11DeviceContext> context, HWND window)
      : HandlerBase(wgc::kIidFrameArrivedHandler), slot_(std::move(slot)),
        device_(std::move(device)), context_(std::move(context)), window_(window) {}

  // Each failure returns S_OK and just drops this frame, so the event source never sees an error.
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable*) override {
    ComPtr<wgc::IDirect3D11CaptureFramePool> pool;
    if (FAILED(query(sender, wgc::kIidFramePool, pool))) return S_OK;
    ComPtr<wgc::IDirect3D11CaptureFrame> frame;
    if (FAILED(pool->TryGetNextFrame(frame.GetAddressOf())) || !frame) return S_OK;
    ComPtr<IInspectable> surface;
    if (FAILED(frame->get_Surface(surface.GetAddressOf())) || !surface) return S_OK;
    ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
    if (FAILED(query(surface.Get(), wgc::kIidDxgiInterfaceAccess, access))) return S_OK;
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(access->GetInterface(IID_ID3D11Texture2D,
                                    reinterpret_cast<void**>(texture.GetAddressOf()))) ||
        !texture) {
      return S_OK;
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // client_area_box keeps the whole frame when the geometry cannot be read, so a zero side here
    // means the frame itself was empty.
    const CropBox box = client_area_box(desc.Width, desc.Height, client_geometry(window_));
    if (box.width == 0 || box.height == 0) return S_OK;
    // Only the format class is tracked: 0 for B8G8R8A8, 1 for anything else. A change of class
    // forces a new slot texture.
    const std::uint8_t kind = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM ? 0 : 1;

    // Held across texture creation and the copy, so newest_picture never sees new sizes with an
    // old texture or a half-written copy.
    std::lock_guard<std::mutex> hold(slot_->lock);
    // The slot texture is reused only when it exists and matches the crop's size and format class;
    // otherwise one of exactly the crop size is made.
    const bool usable = slot_->hdr != 2 && slot_->texture && slot_->width == box.width &&
                        slot_->height == box.height && slot_->hdr == kind;
    if (!usable) {
      D3D11_TEXTURE2D_DESC copy{};
      copy.Width = box.width;
      copy.Height = box.height;
      copy.MipLevels = 1;
      copy.ArraySize = 1;
      copy.Format = desc.Format;
      copy.SampleDesc.Count = 1;
      copy.Usage = D3D11_USAGE_DEFAULT;
      copy.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      ComPtr<ID3D11Texture2D> fresh;
      // When creation fails, the slot keeps its previous texture, sizes and kind.
      if (FAILED(device_->CreateTexture2D(&copy, nullptr, fresh.GetAddressOf())) || !fresh) {
        return S_OK;
      }
      slot_->texture = std::move(fresh);
      slot_->width = box.width;
      slot_->height = box.height;
      slot_->hdr = kind;
    }
    // Crop box {8, 31, 800, 600} copies columns 8 to 807 and rows 31 to 630 into the slot
    // texture's corner.
    const D3D11_BOX source{box.x, box.y, 0, box.x + box.width, box.y + box.height, 1};
    context_->CopySubresourceRegion(slot_->texture.Get(), 0, 0, 0, 0, texture.Get(), 0, &source);
    return S_OK;
  }

 private:
  std::shared_ptr<FrameSlot> slot_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  HWND window_;
};

#pragma GCC diagnostic pop

// Close errors are ignored, and an object without IClosable, or null, is left alone.
void close_object(IUnknown* object) {
  ComPtr<wgc::IClosable> closable;
  if (SUCCEEDED(query(object, wgc::kIidClosable, closable))) (void)closable->Close();
}

class WgcCapture final : public WindowCapture {
 public:
  WgcCapture(std::shared_ptr<GpuDevice> device, ComPtr<wgc::IDirect3D11CaptureFramePool> pool,
             ComPtr<wgc::IGraphicsCaptureSession> session,
             std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<FrameSlot> slot)
      : device_(std::move(device)), pool_(std::move(pool)), session_(std::move(session)),
        closed_(std::move(closed)), slot_(std::move(slot)) {}

  // Closes the session, then the pool; the handlers keep their own references until the
  // system lets them go.
  ~WgcCapture() override {
    close_object(session_.Get());
    close_object(pool_.Get());
  }

  bool closed() override { return closed_->load(); }

  // The slot is copied into copy_ under the lock, so the handler's next write cannot change what
  // the pipeline encodes.
  bool newest_picture(Picture& out) override {
    std::lock_guard<std::mutex> hold(slot_->lock);
    if (slot_->hdr == 2 || !slot_->texture) return false;
    D3D11_TEXTURE2D_DESC desc{};
    slot_->texture->GetDesc(&desc);
    bool reuse = false;
    if (copy_) {
      D3D11_TEXTURE2D_DESC mine{};
      copy_->GetDesc(&mine);
      // copy_ is reused while width, height and format match the slot; otherwise it is recreated
      // from the slot's description.
      reuse = mine.Width == desc.Width && mine.Height == desc.Height && mine.Format == desc.Format;
    }
    if (!reuse) {
      copy_.Reset();
      // The slot's misc flags are cleared for the pipeline's copy.
      desc.MiscFlags = 0;
      if (FAILED(device_->device->CreateTexture2D(&desc, nullptr, copy_.GetAddressOf())) || !copy_) {
        copy_.Reset();
        return false;
      }
    }
    // A GPU-side copy of the whole slot texture. copy_ is overwritten by the next call when the
    // sizes match.
    device_->context->CopyResource(copy_.Get(), slot_->texture.Get());
    out = texture_picture(copy_.Get());
    return true;
  }

 private:
  std::shared_ptr<GpuDevice> device_;
  ComPtr<wgc::IDirect3D11CaptureFramePool> pool_;
  ComPtr<wgc::IGraphicsCaptureSession> session_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<FrameSlot> slot_;
  ComPtr<ID3D11Texture2D> copy_;  // the pipeline's own copy of the newest picture
};

template <class T>
HRESULT activation_factory(const wchar_t* class_name, const GUID& iid, ComPtr<T>& factory) {
  HSTRING name = nullptr;
  HRESULT hr = WindowsCreateString(class_name, static_cast<UINT32>(wcslen(class_name)), &name);
  if (FAILED(hr)) return hr;
  hr = RoGetActivationFactory(name, iid, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  WindowsDeleteString(name);
  if (SUCCEEDED(hr) && !factory) hr = E_POINTER;
  return hr;
}

}  // namespace

Result<std::unique_ptr<WindowCapture>> start_window_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t window, std::uint32_t fps) {
  // The window handle travels as a 64-bit integer.
  const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
  ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
  HRESULT hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                  wgc::kIidGraphicsCaptureItemInterop, interop);
  if (FAILED(hr)) return com_error({}, hr);
  ComPtr<wgc::IGraphicsCaptureItem> item;
  hr = interop->CreateForWindow(hwnd, wgc::kIidGraphicsCaptureItem,
                                reinterpret_cast<void**>(item.GetAddressOf()));
  if (SUCCEEDED(hr) && !item) hr = E_POINTER;
  if (FAILED(hr)) return com_error({}, hr);
  // The item's size at start sets the pool's buffer size.
  wgc::SizeInt32 size{};
  hr = item->get_Size(&size);
  if (FAILED(hr)) return com_error({}, hr);

  ComPtr<IDXGIDevice> dxgi;
  hr = device->device.As(&dxgi);
  if (FAILED(hr)) return com_error({}, hr);
  ComPtr<IInspectable> wrapped;
  hr = CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), wrapped.GetAddressOf());
  if (SUCCEEDED(hr) && !wrapped) hr = E_POINTER;
  if (FAILED(hr)) return com_error({}, hr);
  ComPtr<IInspectable> d3d_device;
  hr = query(wrapped.Get(), wgc::kIidDirect3DDevice, d3d_device);
  if (FAILED(hr)) return com_error({}, hr);

  ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> statics;
  hr = activation_factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                          wgc::kIidFramePoolStatics2, statics);
  if (FAILED(hr)) return com_error({}, hr);
  ComPtr<wgc::IDirect3D11CaptureFramePool> pool;
  // A free-threaded pool raises FrameArrived on system worker threads. It holds two B8G8R8A8
  // buffers.
  hr = statics->CreateFreeThreaded(d3d_device.Get(), wgc::kPixelFormatB8G8R8A8, 2, size,
                                   pool.GetAddressOf());
  if (SUCCEEDED(hr) && !pool) hr = E_POINTER;
  if (FAILED(hr)) return com_error({}, hr);
  ComPtr<wgc::IGraphicsCaptureSession> session;
  hr = pool->CreateCaptureSession(item.Get(), session.GetAddressOf());
  if (SUCCEEDED(hr) && !session) hr = E_POINTER;
  // The pool already exists, so it is closed before the error is returned.
  if (FAILED(hr)) {
    close_object(pool.Get());
    return com_error({}, hr);
  }

  // Optional on older systems.
  ComPtr<wgc::IGraphicsCaptureSession2> session2;
  // When the interface is there: no cursor in the frames.
  if (SUCCEEDED(query(session.Get(), wgc::kIidCaptureSession2, session2))) {
    (void)session2->put_IsCursorCaptureEnabled(0);
  }
  ComPtr<wgc::IGraphicsCaptureSession3> session3;
  // When the interface is there: no capture border drawn around the window.
  if (SUCCEEDED(query(session.Get(), wgc::kIidCaptureSession3, session3))) {
    (void)session3->put_IsBorderRequired(0);
  }
  ComPtr<wgc::IGraphicsCaptureSession5> session5;
  // When the interface is there: frames are limited to an interval derived from fps.
  if (SUCCEEDED(query(session.Get(), wgc::kIidCaptureSession5, session5))) {
    (void)session5->put_MinUpdateInterval(wgc::TimeSpan{window_capture_min_interval_100ns(fps)});
  }

  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<FrameSlot>();
  // One token serves both registrations and is not kept; the shown code never removes either
  // handler.
  EventRegistrationToken token{};
  auto* on_closed = new ClosedHandler(closed);
  (void)item->add_Closed(on_closed, &token);
  // Drops the creator's reference, leaving the item's. If add_Closed took none, this deletes the
  // handler.
  on_closed->Release();
  auto* on_frame = new FrameArrivedHandler(slot, device->device, device->context, hwnd);
  (void)pool->add_FrameArrived(on_frame, &token);
  on_frame->Release();

  // On failure there is no WgcCapture to close the session and pool, so both are closed here.
  hr = session->StartCapture();
  if (FAILED(hr)) {
    close_object(session.Get());
    close_object(pool.Get());
    return com_error({}, hr);
  }
  return std::unique_ptr<WindowCapture>(
      new WgcCapture(device, std::move(pool), std::move(session), std::move(closed), std::move(slot)));
}

}  // namespace kq
