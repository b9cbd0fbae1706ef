// The plug-in's own declaration of OBS's binary interface, compared member by member with
// OBS's headers (Debian's libobs-dev). Built natively only; the checks are at compile time.
#include <gtest/gtest.h>
#include <obs-frontend-api.h>
#include <obs-module.h>
#include <obs.h>
#include <util/platform.h>

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "obsapi/obs_abi.h"
#include "obsapi/obs_api.h"

namespace {

// Each use makes two compile-time checks: the member sits at the same offset, and it has the same
// size, in the plug-in's record and in OBS's. The member's name becomes the assertion message, so
// a failing build names the member. A member missing from either record stops the build rather
// than failing an assertion.
#define SAME_MEMBER(ours, theirs, member)                                        \
  static_assert(offsetof(ours, member) == offsetof(theirs, member), #member);   \
  static_assert(sizeof(ours::member) == sizeof(theirs::member), #member " size")

using kq::obs::SourceInfo;
// Checking every member's offset means one member added, dropped or resized earlier in SourceInfo
// shifts all later offsets, so every member after it fails here as well.
SAME_MEMBER(SourceInfo, obs_source_info, id);
SAME_MEMBER(SourceInfo, obs_source_info, type);
SAME_MEMBER(SourceInfo, obs_source_info, output_flags);
SAME_MEMBER(SourceInfo, obs_source_info, get_name);
SAME_MEMBER(SourceInfo, obs_source_info, create);
SAME_MEMBER(SourceInfo, obs_source_info, destroy);
SAME_MEMBER(SourceInfo, obs_source_info, get_width);
SAME_MEMBER(SourceInfo, obs_source_info, get_height);
SAME_MEMBER(SourceInfo, obs_source_info, get_defaults);
SAME_MEMBER(SourceInfo, obs_source_info, get_properties);
SAME_MEMBER(SourceInfo, obs_source_info, update);
SAME_MEMBER(SourceInfo, obs_source_info, activate);
SAME_MEMBER(SourceInfo, obs_source_info, deactivate);
SAME_MEMBER(SourceInfo, obs_source_info, show);
SAME_MEMBER(SourceInfo, obs_source_info, hide);
SAME_MEMBER(SourceInfo, obs_source_info, video_tick);
SAME_MEMBER(SourceInfo, obs_source_info, video_render);
SAME_MEMBER(SourceInfo, obs_source_info, filter_video);
SAME_MEMBER(SourceInfo, obs_source_info, filter_audio);
SAME_MEMBER(SourceInfo, obs_source_info, enum_active_sources);
SAME_MEMBER(SourceInfo, obs_source_info, save);
SAME_MEMBER(SourceInfo, obs_source_info, load);
SAME_MEMBER(SourceInfo, obs_source_info, mouse_click);
SAME_MEMBER(SourceInfo, obs_source_info, mouse_move);
SAME_MEMBER(SourceInfo, obs_source_info, mouse_wheel);
SAME_MEMBER(SourceInfo, obs_source_info, focus);
SAME_MEMBER(SourceInfo, obs_source_info, key_click);
SAME_MEMBER(SourceInfo, obs_source_info, filter_remove);
SAME_MEMBER(SourceInfo, obs_source_info, type_data);
SAME_MEMBER(SourceInfo, obs_source_info, free_type_data);
SAME_MEMBER(SourceInfo, obs_source_info, audio_render);
SAME_MEMBER(SourceInfo, obs_source_info, enum_all_sources);
SAME_MEMBER(SourceInfo, obs_source_info, transition_start);
SAME_MEMBER(SourceInfo, obs_source_info, transition_stop);
SAME_MEMBER(SourceInfo, obs_source_info, get_defaults2);
SAME_MEMBER(SourceInfo, obs_source_info, get_properties2);
SAME_MEMBER(SourceInfo, obs_source_info, audio_mix);
SAME_MEMBER(SourceInfo, obs_source_info, icon_type);
SAME_MEMBER(SourceInfo, obs_source_info, media_play_pause);
SAME_MEMBER(SourceInfo, obs_source_info, media_restart);
SAME_MEMBER(SourceInfo, obs_source_info, media_stop);
SAME_MEMBER(SourceInfo, obs_source_info, media_next);
SAME_MEMBER(SourceInfo, obs_source_info, media_previous);
SAME_MEMBER(SourceInfo, obs_source_info, media_get_duration);
SAME_MEMBER(SourceInfo, obs_source_info, media_get_time);
SAME_MEMBER(SourceInfo, obs_source_info, media_set_time);
SAME_MEMBER(SourceInfo, obs_source_info, media_get_state);
SAME_MEMBER(SourceInfo, obs_source_info, version);
SAME_MEMBER(SourceInfo, obs_source_info, unversioned_id);
SAME_MEMBER(SourceInfo, obs_source_info, missing_files);
SAME_MEMBER(SourceInfo, obs_source_info, video_get_color_space);
// The declared record ends with video_get_color_space: it is exactly as long as OBS's record
// up to that member, which every OBS from 29 on accepts.
static_assert(sizeof(SourceInfo) ==
              offsetof(obs_source_info, video_get_color_space) + sizeof(void*));
// SourceInfo may be shorter than OBS's record but never longer; the assertion above fixes its size
// at the offset of video_get_color_space plus one pointer.
static_assert(sizeof(SourceInfo) <= sizeof(obs_source_info));

using kq::obs::SourceFrame2;
// The frame record is checked member by member and then as a whole, so a difference in padding or
// in trailing members fails too.
SAME_MEMBER(SourceFrame2, obs_source_frame2, data);
SAME_MEMBER(SourceFrame2, obs_source_frame2, linesize);
SAME_MEMBER(SourceFrame2, obs_source_frame2, width);
SAME_MEMBER(SourceFrame2, obs_source_frame2, height);
SAME_MEMBER(SourceFrame2, obs_source_frame2, timestamp);
SAME_MEMBER(SourceFrame2, obs_source_frame2, format);
SAME_MEMBER(SourceFrame2, obs_source_frame2, range);
SAME_MEMBER(SourceFrame2, obs_source_frame2, color_matrix);
SAME_MEMBER(SourceFrame2, obs_source_frame2, color_range_min);
SAME_MEMBER(SourceFrame2, obs_source_frame2, color_range_max);
SAME_MEMBER(SourceFrame2, obs_source_frame2, flip);
SAME_MEMBER(SourceFrame2, obs_source_frame2, flags);
SAME_MEMBER(SourceFrame2, obs_source_frame2, trc);
// Unlike SourceInfo, the sizes must be equal, so no trailing member of OBS's frame record is left
// out of the plug-in's record.
static_assert(sizeof(SourceFrame2) == sizeof(obs_source_frame2));

using kq::obs::SourceAudio;
SAME_MEMBER(SourceAudio, obs_source_audio, data);
SAME_MEMBER(SourceAudio, obs_source_audio, frames);
SAME_MEMBER(SourceAudio, obs_source_audio, speakers);
SAME_MEMBER(SourceAudio, obs_source_audio, format);
SAME_MEMBER(SourceAudio, obs_source_audio, samples_per_sec);
SAME_MEMBER(SourceAudio, obs_source_audio, timestamp);
static_assert(sizeof(SourceAudio) == sizeof(obs_source_audio));

// The plug-in's plane count must equal OBS's as a value, beyond the sizes of the data and linesize
// arrays checked above.
static_assert(kq::obs::kMaxAvPlanes == MAX_AV_PLANES);

// Enumerations: same size and the values the plug-in uses.
#define SAME_ENUM(ours, theirs) static_assert(sizeof(ours) == sizeof(theirs), #ours)
// SAME_ENUM compares only sizes, which catches a differing underlying type. Values are checked
// below, and only for the enumerators listed there.
SAME_ENUM(kq::obs::SourceType, enum obs_source_type);
SAME_ENUM(kq::obs::IconType, enum obs_icon_type);
SAME_ENUM(kq::obs::ComboType, enum obs_combo_type);
SAME_ENUM(kq::obs::ComboFormat, enum obs_combo_format);
SAME_ENUM(kq::obs::TextType, enum obs_text_type);
SAME_ENUM(kq::obs::VideoFormat, enum video_format);
SAME_ENUM(kq::obs::VideoRangeType, enum video_range_type);
SAME_ENUM(kq::obs::VideoColorspace, enum video_colorspace);
SAME_ENUM(kq::obs::ColorSpace, enum gs_color_space);
SAME_ENUM(kq::obs::SpeakerLayout, enum speaker_layout);
SAME_ENUM(kq::obs::AudioFormat, enum audio_format);
SAME_ENUM(kq::obs::TaskType, enum obs_task_type);

// Both sides are cast to long long, so a scoped enumerator, an unscoped one or an integer constant
// can be compared; a scoped enum would not compare with == against OBS's unscoped one.
#define SAME_VALUE(ours, theirs) static_assert(static_cast<long long>(ours) == static_cast<long long>(theirs), #ours)
SAME_VALUE(kq::obs::SOURCE_TYPE_INPUT, OBS_SOURCE_TYPE_INPUT);
SAME_VALUE(kq::obs::SOURCE_VIDEO, OBS_SOURCE_VIDEO);
SAME_VALUE(kq::obs::SOURCE_AUDIO, OBS_SOURCE_AUDIO);
SAME_VALUE(kq::obs::SOURCE_ASYNC, OBS_SOURCE_ASYNC);
SAME_VALUE(kq::obs::OUTPUT_VIDEO, OBS_OUTPUT_VIDEO);
SAME_VALUE(kq::obs::OUTPUT_SERVICE, OBS_OUTPUT_SERVICE);
SAME_VALUE(kq::obs::ICON_TYPE_COLOR, OBS_ICON_TYPE_COLOR);
SAME_VALUE(kq::obs::ICON_TYPE_WINDOW_CAPTURE, OBS_ICON_TYPE_WINDOW_CAPTURE);
SAME_VALUE(kq::obs::COMBO_TYPE_LIST, OBS_COMBO_TYPE_LIST);
SAME_VALUE(kq::obs::COMBO_FORMAT_INT, OBS_COMBO_FORMAT_INT);
SAME_VALUE(kq::obs::COMBO_FORMAT_STRING, OBS_COMBO_FORMAT_STRING);
SAME_VALUE(kq::obs::TEXT_DEFAULT, OBS_TEXT_DEFAULT);
SAME_VALUE(kq::obs::VIDEO_FORMAT_NV12, VIDEO_FORMAT_NV12);
SAME_VALUE(kq::obs::VIDEO_FORMAT_BGRA, VIDEO_FORMAT_BGRA);
SAME_VALUE(kq::obs::VIDEO_FORMAT_P010, VIDEO_FORMAT_P010);
SAME_VALUE(kq::obs::VIDEO_RANGE_PARTIAL, VIDEO_RANGE_PARTIAL);
SAME_VALUE(kq::obs::VIDEO_RANGE_FULL, VIDEO_RANGE_FULL);
SAME_VALUE(kq::obs::VIDEO_CS_709, VIDEO_CS_709);
SAME_VALUE(kq::obs::VIDEO_CS_2100_PQ, VIDEO_CS_2100_PQ);
SAME_VALUE(kq::obs::VIDEO_TRC_DEFAULT, VIDEO_TRC_DEFAULT);
SAME_VALUE(kq::obs::VIDEO_TRC_SRGB, VIDEO_TRC_SRGB);
SAME_VALUE(kq::obs::VIDEO_TRC_PQ, VIDEO_TRC_PQ);
SAME_VALUE(kq::obs::CS_SRGB, GS_CS_SRGB);
SAME_VALUE(kq::obs::CS_709_EXTENDED, GS_CS_709_EXTENDED);
SAME_VALUE(kq::obs::CS_709_SCRGB, GS_CS_709_SCRGB);
SAME_VALUE(kq::obs::SPEAKERS_STEREO, SPEAKERS_STEREO);
SAME_VALUE(kq::obs::AUDIO_FORMAT_16BIT, AUDIO_FORMAT_16BIT);
SAME_VALUE(kq::obs::TASK_UI, OBS_TASK_UI);


// Function signatures: every declared function type passes and returns values the same way as
// OBS's own declaration (same number of parameters; each parameter and the result of the same
// size and the same kind: pointer, floating point, integer or enumeration, bool, void).
template <class F>
struct Signature;
// Only plain function pointer types match this specialization. A function type, a member pointer
// or a noexcept function pointer finds only the undefined primary template, and the build fails.
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

// Sorts a type by how it is passed: 0 void, 1 pointer, 2 floating point, 3 bool, 4 anything else,
// including enumerations and classes passed by value. For example, int and an int-sized
// enumeration both give 4.
template <class T>
constexpr int kind_of() {
  if constexpr (std::is_void_v<T>) return 0;
  else if constexpr (std::is_pointer_v<T>) return 1;
  else if constexpr (std::is_floating_point_v<T>) return 2;
  else if constexpr (std::is_same_v<T, bool>) return 3;
  else return 4;  // integers and enumerations
}

template <class A, class B>
constexpr bool same_passing() {
  // void has no sizeof, so it is handled first; a void result matches only another void result.
  if constexpr (std::is_void_v<A> || std::is_void_v<B>) {
    return std::is_void_v<A> && std::is_void_v<B>;
  } else {
    // Signedness and pointee types are not compared. uint32_t and int32_t pass (kind 4, size 4
    // each), and so do const char* and any other pointer. int and float fail on kind although both
    // are 4 bytes.
    return kind_of<A>() == kind_of<B>() && sizeof(A) == sizeof(B);
  }
}

// A fold of && over the parameter indices; with no parameters the empty fold yields true.
template <class Ours, class Theirs, std::size_t... I>
constexpr bool same_args(std::index_sequence<I...>) {
  return (same_passing<std::tuple_element_t<I, Ours>, std::tuple_element_t<I, Theirs>>() && ...);
}

template <class Ours, class Theirs>
constexpr bool same_signature() {
  using O = Signature<Ours>;
  using T = Signature<Theirs>;
  // The parameter counts are compared first, inside if constexpr. That way make_index_sequence<n>
  // is instantiated only when both tuples have n elements. Otherwise tuple_element_t would index
  // past the shorter tuple, and the build would fail instead of this function returning false.
  constexpr std::size_t n = std::tuple_size_v<typename O::Args>;
  if constexpr (n != std::tuple_size_v<typename T::Args>) {
    return false;
  } else {
    return same_passing<typename O::Result, typename T::Result>() &&
           same_args<typename O::Args, typename T::Args>(std::make_index_sequence<n>{});
  }
}

// decltype(&::name) takes the pointer type of the function of the same name in OBS's headers, so
// each name given to this macro must be a function those headers declare.
#define SAME_SIGNATURE(name, required) \
  static_assert(same_signature<kq::obs::fn::name, decltype(&::name)>(), #name " signature");
// Each slot that KQ_OBS_API_SLOTS hands to SAME_SIGNATURE becomes one compile-time assertion.
KQ_OBS_API_SLOTS(SAME_SIGNATURE)
#undef SAME_SIGNATURE

// The callbacks of the source record.
static_assert(same_signature<decltype(kq::obs::SourceInfo::create), decltype(obs_source_info::create)>());
// The members are themselves function pointers, so their decltype goes straight into Signature.
static_assert(same_signature<decltype(kq::obs::SourceInfo::update), decltype(obs_source_info::update)>());
static_assert(same_signature<decltype(kq::obs::SourceInfo::get_name), decltype(obs_source_info::get_name)>());
static_assert(same_signature<decltype(kq::obs::SourceInfo::destroy), decltype(obs_source_info::destroy)>());
static_assert(same_signature<decltype(kq::obs::SourceInfo::get_defaults), decltype(obs_source_info::get_defaults)>());
static_assert(same_signature<decltype(kq::obs::SourceInfo::get_properties), decltype(obs_source_info::get_properties)>());
static_assert(same_signature<decltype(kq::obs::SourceInfo::video_get_color_space),
                             decltype(obs_source_info::video_get_color_space)>());
// OBS's typedefs obs_property_clicked_t and obs_task_t are compared in the same way, so both must
// be function pointer types.
static_assert(same_signature<kq::obs::PropertyClicked, obs_property_clicked_t>());
static_assert(same_signature<kq::obs::Task, obs_task_t>());

// The static_assert ties SourceInfo's size to the offset of video_get_color_space plus one
// pointer. With 8-byte pointers, the 400 checked here puts that member at offset 392.
TEST(ObsAbi, DeclaredLayoutMatchesObsHeaders) {
  // Everything is checked at compile time; the running test records the figures.
  EXPECT_EQ(sizeof(kq::obs::SourceInfo), 400u);
  // The module API version is checked only here, at run time, against a fixed figure and not
  // against OBS's headers.
  EXPECT_EQ(kq::obs::kModuleApiVersion, 0x21000000u);
}

}  // namespace
