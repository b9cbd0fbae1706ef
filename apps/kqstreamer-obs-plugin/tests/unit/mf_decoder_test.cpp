// The Media Foundation decoder on what the system serves: a real H.264 decoder transform (under
// wine, wine's own) fed a key frame that the ffmpeg tool made, checked against the picture the
// tool decodes it to.
#include "decode/mf_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kq/proto/crypto.h"

#ifdef _WIN32
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "decode/mf_decoder_win.h"
#endif

namespace kq {
namespace {

// testsrc2 at 128 x 72, one key frame by libx264; 72 rows is not a multiple of the 16-row
// macroblock, so decoders that pad their buffers do so here.
constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
// SHA-256 of the NV12 picture (rows of 128 bytes, 36 chroma rows) that the ffmpeg tool decodes.
constexpr const char* kToolPicture = "c3714c3fd9a871e76e1aa7263bd2896e345b13e597b3b808f05b64779f9ed437";

[[maybe_unused]] std::vector<std::uint8_t> fixture() {
  std::ifstream in(KQ_OBS_TEST_DATA "/key_128x72.h264", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

[[maybe_unused]] std::string tight_nv12_digest(const DecodedPicture& p) {
  Sha256 state = sha256_new();
  for (std::uint32_t r = 0; r < kHeight; ++r) {
    sha256_update(state, std::span<const std::uint8_t>(p.plane0.data() + std::size_t{r} * p.linesize0, kWidth));
  }
  for (std::uint32_t r = 0; r < kHeight / 2; ++r) {
    sha256_update(state, std::span<const std::uint8_t>(p.plane1.data() + std::size_t{r} * p.linesize1, kWidth));
  }
  const Sha256Digest digest = sha256_finalize(std::move(state));
  return to_hex(digest);
}

TEST(MediaFoundationDecoder, FixtureIsWhatTheToolDecodes) {
#ifdef _WIN32
  GTEST_SKIP() << "the ffmpeg tool runs on the Linux build";
#else
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg tool";
  const std::string command = "ffmpeg -hide_banner -loglevel error -f h264 -i '" KQ_OBS_TEST_DATA
                              "/key_128x72.h264' -f rawvideo -pix_fmt nv12 -";
  std::vector<std::uint8_t> picture;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) picture.insert(picture.end(), buffer, buffer + n);
    pclose(pipe);
  }
  ASSERT_EQ(picture.size(), kWidth * kHeight * 3 / 2);
  EXPECT_EQ(to_hex(sha256(picture)), kToolPicture);
#endif
}

TEST(MediaFoundationDecoder, H264KeyFrameGivesTheToolsPicture) {
#ifndef _WIN32
  GTEST_SKIP() << "Media Foundation is a Windows service";
#else
  const std::vector<std::uint8_t> key = fixture();
  ASSERT_FALSE(key.empty());
  DecoderResult made = open_media_foundation_decoder(kCodecH264, kWidth, kHeight, false);
  if (!made) GTEST_SKIP() << "MFTEnumEx / ActivateObject gave no H.264 decoder transform: " << made.error_text();
  FrameDecoder& decoder = **made;
  EXPECT_TRUE(decoder.marks_p010());
  // The same key frame again and again, until a decoder that holds pictures back gives one.
  std::optional<DecodedPicture> picture;
  for (int n = 0; n < 30 && !picture && !decoder.failed(); ++n) picture = decoder.decode(key, 16'667ull * n);
  ASSERT_TRUE(picture) << (decoder.failed() ? "the transform reported an error" : "no picture in 30 frames");
  EXPECT_FALSE(picture->p010);
  EXPECT_EQ(picture->width, kWidth);
  EXPECT_EQ(picture->height, kHeight);
  ASSERT_GE(picture->linesize0, kWidth);
  EXPECT_EQ(picture->linesize1, picture->linesize0);
  ASSERT_EQ(picture->plane0.size(), std::size_t{picture->linesize0} * kHeight);
  ASSERT_EQ(picture->plane1.size(), std::size_t{picture->linesize1} * kHeight / 2);
  EXPECT_EQ(tight_nv12_digest(*picture), kToolPicture);
#endif
}

TEST(MediaFoundationDecoder, WhatIsNotServedFailsWithItsText) {
  // Wherever a transform is missing the opener names the codec; the worker then goes to FFmpeg.
  for (std::uint8_t codec : {kCodecHevc, kCodecAv1}) {
    for (bool p010 : {false, true}) {
      DecoderResult made = open_media_foundation_decoder(codec, 320, 240, p010);
      if (made) continue;  // this system has one
      EXPECT_EQ(made.error_text(), "Sin decodificador Media Foundation para " + codec_display_name(codec));
    }
  }
  // A picture far past what a buffer may hold is refused before any decoding.
  DecoderResult huge = open_media_foundation_decoder(kCodecHevc, 65535, 65535, true);
  EXPECT_FALSE(huge);
}

#ifdef _WIN32
// A scripted decoder transform. Its pictures are 128 x 72 NV12 whose luma row r holds the byte r
// and chroma row r the byte 0x80 + r, laid out with the stride and row count of its current output
// type; rows past the picture hold 0xEE.
// COM interfaces have no virtual destructor; the object deletes itself as its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ScriptedTransform final : public IMFTransform, public IMFMediaEventGenerator {
 public:
  explicit ScriptedTransform(bool async) : async_(async) {
    (void)MFCreateAttributes(attributes_.GetAddressOf(), 4);
    if (async_) (void)attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
  }
  // Script.
  std::uint32_t rows = 72;
  std::uint32_t stride = 128;
  int stream_changes = 0;  // ProcessOutput answers a stream change this often first...
  std::uint32_t rows_after_change = 80;
  std::uint32_t stride_after_change = 160;  // ...and then offers this shape
  std::deque<MediaEventType> events;
  int refusals = 0;  // ProcessInput refuses this many times first
  // What happened.
  int inputs = 0;
  int outputs = 0;
  std::vector<MFT_MESSAGE_TYPE> messages;

  void queue_events(std::initializer_list<MediaEventType> types) { events.insert(events.end(), types); }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFTransform)) {
      *out = static_cast<IMFTransform*>(this);
    } else if (async_ && riid == __uuidof(IMFMediaEventGenerator)) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IMFTransform
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = MFT_OUTPUT_STREAM_INFO{};  // no own samples, no size of its own
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override {
    return attributes_.CopyTo(out);
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** out) override {
    if (index > 0) return MF_E_NO_MORE_TYPES;
    Microsoft::WRL::ComPtr<IMFMediaType> type;
    if (FAILED(MFCreateMediaType(type.GetAddressOf()))) return E_FAIL;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{128} << 32) | rows);
    type->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
    *out = type.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    UINT64 size = 0;
    type->GetUINT64(MF_MT_FRAME_SIZE, &size);
    announced_size = size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType*, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    messages.push_back(message);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample*, DWORD) override {
    if (refusals > 0) {
      --refusals;
      return MF_E_NOTACCEPTING;
    }
    ++inputs;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* output, DWORD* status) override {
    *status = 0;
    if (count != 1 || output->pSample == nullptr) return E_INVALIDARG;
    if (stream_changes > 0) {
      --stream_changes;
      rows = rows_after_change;
      stride = stride_after_change;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(output->pSample->GetBufferByIndex(0, buffer.GetAddressOf()))) return E_FAIL;
    BYTE* data = nullptr;
    DWORD capacity = 0;
    if (FAILED(buffer->Lock(&data, &capacity, nullptr))) return E_FAIL;
    const DWORD needed = stride * (rows + rows / 2);
    if (capacity < needed) {  // the buffer this side supplied is too small for the shape
      buffer->Unlock();
      return E_FAIL;
    }
    std::memset(data, 0xEE, needed);
    for (std::uint32_t r = 0; r < 72; ++r) std::memset(data + r * stride, static_cast<int>(r), 128);
    for (std::uint32_t r = 0; r < 36; ++r) std::memset(data + (rows + r) * stride, 0x80 + static_cast<int>(r), 128);
    buffer->Unlock();
    buffer->SetCurrentLength(needed);
    ++outputs;
    return S_OK;
  }

  // IMFMediaEventGenerator
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD, IMFMediaEvent** out) override {
    if (events.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    const MediaEventType type = events.front();
    events.pop_front();
    return MFCreateMediaEvent(type, GUID_NULL, type == MEError ? E_FAIL : S_OK, nullptr, out);
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }

  UINT64 announced_size = 0;

 private:
  bool async_;
  std::atomic<ULONG> references_{1};
  Microsoft::WRL::ComPtr<IMFAttributes> attributes_;
};
#pragma GCC diagnostic pop

// The decoder around a scripted transform; the transform stays alive as long as the test holds it.
struct Scripted {
  Microsoft::WRL::ComPtr<ScriptedTransform> transform;
  std::unique_ptr<FrameDecoder> decoder;
  explicit Scripted(bool async) {
    transform.Attach(new ScriptedTransform(async));
  }
  void open(std::uint16_t width = 128, std::uint16_t height = 72) {
    DecoderResult made = media_foundation_decoder_for(transform.Get(), kCodecH264, width, height, false);
    ASSERT_TRUE(made) << made.error_text();
    decoder = std::move(made).value();
  }
};

void expect_rows_picture(const std::optional<DecodedPicture>& p, std::uint32_t linesize) {
  ASSERT_TRUE(p);
  EXPECT_EQ(p->linesize0, linesize);
  ASSERT_EQ(p->plane0.size(), std::size_t{linesize} * 72);
  ASSERT_EQ(p->plane1.size(), std::size_t{linesize} * 36);
  for (std::uint32_t r = 0; r < 72; ++r) ASSERT_EQ(p->plane0[r * linesize], r) << "luma row " << r;
  for (std::uint32_t r = 0; r < 36; ++r) ASSERT_EQ(p->plane1[r * linesize], 0x80 + r) << "chroma row " << r;
}

TEST(MediaFoundationScripted, StreamChangeOnTheFirstOutputStillGivesThePicture) {
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  Scripted s(false);
  s.transform->stream_changes = 1;  // then 80 rows of 160 bytes
  s.open();
  // The new shape's buffer is supplied and the chroma plane is read after the 80 padded rows.
  expect_rows_picture(s.decoder->decode(fixture(), 0), 160);
  EXPECT_EQ(s.transform->inputs, 1);
  EXPECT_FALSE(s.decoder->failed());
  // A transform that keeps changing is given up after 6 renegotiations in one call.
  s.transform->stream_changes = 7;
  EXPECT_FALSE(s.decoder->decode(fixture(), 1));
  EXPECT_EQ(s.transform->stream_changes, 0);
}

TEST(MediaFoundationScripted, SmallFramesAreAnnouncedAs16) {
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  Scripted s(false);
  s.open(8, 100);
  EXPECT_EQ(s.transform->announced_size, (UINT64{16} << 32) | 100);
}

TEST(MediaFoundationScripted, AsynchronousEventsCreditsBoundedWaitsAndErrors) {
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  Scripted s(true);
  s.open();
  ScriptedTransform& t = *s.transform.Get();
  // Input asked for, then output ready: one call delivers and returns the picture.
  t.queue_events({METransformNeedInput, METransformHaveOutput});
  expect_rows_picture(s.decoder->decode(fixture(), 0), 128);
  EXPECT_EQ(t.inputs, 1);
  // Two requests: the second is kept as a credit...
  t.queue_events({METransformNeedInput, METransformNeedInput});
  EXPECT_FALSE(s.decoder->decode(fixture(), 1));
  EXPECT_EQ(t.inputs, 2);
  // ...and spent on the next frame at once, without waiting for an event.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.decoder->decode(fixture(), 2));
  EXPECT_EQ(t.inputs, 3);
  EXPECT_FALSE(s.decoder->lost_frame());
  // No credit and no event: the wait for input is bounded, the frame is lost, the decoder stays.
  EXPECT_FALSE(s.decoder->decode(fixture(), 3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(t.inputs, 3);
  EXPECT_TRUE(s.decoder->lost_frame());
  EXPECT_FALSE(s.decoder->failed());
  // Input asked for but refused, and the picture ready meanwhile: it comes back, the frame is lost.
  t.refusals = 1;
  t.queue_events({METransformNeedInput, METransformHaveOutput});
  expect_rows_picture(s.decoder->decode(fixture(), 3), 128);
  EXPECT_EQ(t.inputs, 3);
  EXPECT_TRUE(s.decoder->lost_frame());
  t.queue_events({METransformNeedInput, METransformHaveOutput});
  expect_rows_picture(s.decoder->decode(fixture(), 3), 128);
  EXPECT_EQ(t.inputs, 4);
  EXPECT_FALSE(s.decoder->lost_frame());
  // An error event: the decoder reports itself failed and takes no more input.
  t.queue_events({MEError});
  EXPECT_FALSE(s.decoder->decode(fixture(), 4));
  EXPECT_TRUE(s.decoder->failed());
  t.queue_events({METransformNeedInput, METransformHaveOutput});
  EXPECT_FALSE(s.decoder->decode(fixture(), 5));
  EXPECT_EQ(t.inputs, 4);
}

// A flush empties the transform and starts a new stream; an asynchronous transform's requests
// for input from before it are void, so the next frame waits for a new one. A failed decoder is
// not flushed.
TEST(MediaFoundationScripted, FlushStartsAStreamAfreshUnlessTheDecoderFailed) {
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    Scripted s(async);
    s.open();
    ScriptedTransform& t = *s.transform.Get();
    if (async) t.queue_events({METransformNeedInput, METransformHaveOutput, METransformNeedInput});
    expect_rows_picture(s.decoder->decode(fixture(), 0), 128);
    // The second request is a credit, and an output announced late waits in the queue.
    if (async) t.queue_events({METransformHaveOutput});
    t.messages.clear();
    ASSERT_TRUE(s.decoder->flush());
    EXPECT_EQ(t.messages, (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
    EXPECT_TRUE(t.events.empty());
    if (async) {
      // No credit left: without a new request the frame is not given.
      EXPECT_FALSE(s.decoder->decode(fixture(), 1));
      EXPECT_EQ(t.inputs, 1);
      EXPECT_TRUE(s.decoder->lost_frame());
      ASSERT_TRUE(s.decoder->flush());
      EXPECT_FALSE(s.decoder->lost_frame());
      t.queue_events({METransformNeedInput, METransformHaveOutput});
    }
    expect_rows_picture(s.decoder->decode(fixture(), 2), 128);
    EXPECT_EQ(t.inputs, 2);
    if (!async) continue;
    t.queue_events({MEError});
    EXPECT_FALSE(s.decoder->decode(fixture(), 3));
    ASSERT_TRUE(s.decoder->failed());
    t.messages.clear();
    EXPECT_FALSE(s.decoder->flush());
    EXPECT_TRUE(t.messages.empty());
  }
}

TEST(MediaFoundationScripted, InputRefusedTwiceIsALostFrame) {
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  Scripted s(false);
  s.open();
  ScriptedTransform& t = *s.transform.Get();
  struct Case {
    const char* what;
    int refusals;
    bool lost;
  };
  const Case cases[] = {
      {"taken at once", 0, false},
      {"refused once: a picture is taken out, then the frame goes in", 1, false},
      {"refused twice", 2, true},
      {"taken again", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.refusals = c.refusals;
    const int before = t.inputs;
    // The scripted transform always has a picture ready, so each call gives one.
    expect_rows_picture(s.decoder->decode(fixture(), 0), 128);
    EXPECT_EQ(t.inputs - before, c.lost ? 0 : 1);
    EXPECT_EQ(s.decoder->lost_frame(), c.lost);
    EXPECT_FALSE(s.decoder->failed());
  }
}
#endif

}  // namespace
}  // namespace kq
