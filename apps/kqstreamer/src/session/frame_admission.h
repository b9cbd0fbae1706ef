// Which pictures the pipeline encodes for the queue to the media sender, which of them are key
// frames, and how many frames the stream lost at that queue.
//
// A frame the queue drops leaves a hole in the pictures the later frames predict from: a
// receiver decodes nothing after it until a key frame. A key frame made while the queue is
// still full is dropped in turn, and on a link slower than the stream every frame that got
// through would be a key frame (several times the size of the others). So a picture is encoded
// only when the queue has room for its frame: while the link or the media sender falls behind,
// the pictures are left out before the encoder sees them, the encoder's chain of predictions
// stays whole, and every frame sent decodes without a key frame. A frame the queue still
// refuses (it closed) makes the next frame encoded a key frame; so does a replaced encoder.
// A receiver's request is taken with the next picture encoded.
//
// Every picture left out and every frame refused counts as dropped, for the whole session.
#pragma once

#include <cstdint>

namespace kq {

class FrameAdmission {
 public:
  // At a tick with a picture: true when it is to be encoded, which is when the queue has room
  // for its frame; otherwise the picture is dropped.
  bool admit(bool queue_has_room) {
    if (!queue_has_room) ++dropped_;
    return queue_has_room;
  }

  // Whether the admitted picture is to be a key frame; `receiver_asked` is a request taken for
  // it.
  bool key_frame(bool receiver_asked) const { return receiver_asked || key_owed_; }

  // The encoder took the admitted picture: a key frame owed is on its way.
  void encoded() { key_owed_ = false; }

  // The encoder was replaced: its first frame is a key frame.
  void owe_key_frame() { key_owed_ = true; }

  // The queue took the encoded frame or refused it.
  void offered(bool taken) {
    if (taken) return;
    ++dropped_;
    key_owed_ = true;
  }

  // Pictures left out and frames refused since the session started.
  std::uint64_t dropped() const { return dropped_; }

 private:
  bool key_owed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace kq
