// Pictures that repeat the previous one in an AV1 stream, made without the encoder: a temporal
// unit whose only frame header says show_existing_frame for the reference slot that holds the
// last shown frame. Showing an existing non-key frame changes no decoder state, so the
// encoder's later frames decode as they would without the repeats, wherever they are inserted.
//
// It reads the sequence header and the frame headers of every temporal unit the encoder gives,
// in stream order, up to the reference slots each frame refreshes. Streams with a reduced
// still-picture header, frame id numbers or a decoder model are refused (their frame headers
// carry fields it does not read).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

class Av1RepeatPictures {
 public:
  // Takes the encoder's next temporal unit (low-overhead OBU format). An error means the unit
  // could not be read; repeats are then refused until a frame header reads well.
  Status take(const std::vector<std::uint8_t>& temporal_unit);

  // Whether repeat() can make a picture now; why not otherwise.
  bool ready() const { return why_not().empty(); }
  std::string why_not() const;

  // The temporal unit that shows the last shown frame again.
  Result<std::vector<std::uint8_t>> repeat();

  // The stream-level facts it reads (public for the tests of the parser).
  struct SequenceHeader {
    bool reduced_still_picture_header = false;
    bool decoder_model_info_present = false;
    bool frame_id_numbers_present = false;
    std::uint32_t force_screen_content_tools = 2;  // 2: chosen per frame
    std::uint32_t force_integer_mv = 2;
    std::uint32_t order_hint_bits = 0;
  };

 private:
  Status take_frame_header(const std::uint8_t* payload, std::size_t size);
  std::string stream_refusal() const;

  bool have_sequence_ = false;
  SequenceHeader sequence_;
  bool broken_ = true;  // nothing read yet, or the last unit could not be read
  int shown_slot_ = -1;  // the reference slot holding the last shown frame, if any
  std::array<bool, 8> showable_{};
};

}  // namespace kq
