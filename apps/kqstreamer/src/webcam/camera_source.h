// A camera as the webcam stream reads it: one picture at a time as packed B8G8R8A8 rows, top row
// first. The system cameras (Media Foundation, V4L2) and the synthetic test camera implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

struct CameraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // width x 4 bytes a row, height rows
};

enum class CameraReadStatus : std::uint8_t {
  picture,  // `out` holds a new picture
  nothing,  // no picture this time (a gap in the stream, a time-out, a picture not wanted or
            // dropped)
  failed,   // a read error; the camera may recover
  lost,     // the camera is gone (unplugged, its driver refuses it); it must be opened again
};

struct CameraRead {
  CameraReadStatus status = CameraReadStatus::nothing;
  std::string error;  // the system's text for failed and lost
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // Waits a bounded time (at most about 200 ms) for the next picture. When one arrives,
  // `wanted` is asked first; a picture not wanted is dropped before it is copied or converted.
  virtual CameraRead read(CameraPicture& out, const std::function<bool()>& wanted) = 0;
};

// A camera opened for a stream, with the name the log shows.
struct OpenedCamera {
  std::unique_ptr<CameraSource> source;
  std::string name;
};

// Copies a picture of `height` rows out of a camera buffer into packed top-down rows. The
// buffer's rows are `stride` bytes apart (negative: the buffer holds the bottom row first); the
// row pitch read is max(|stride|, 4 x width). A buffer shorter than pitch x height is refused
// and nothing is read past its end.
Status pack_camera_rows(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                        std::uint32_t height, std::int64_t stride, CameraPicture& out);

}  // namespace kq
