// What a format file builds on: its operations table made from its state
// type, and its probe made from its open.
//
// A state type supplies disk_geometry, read and write as member functions, and
// flush, select_floppy, describe_floppies and media_type where it has them; the table's
// close deletes the state record (its members release the streams and the
// nested images it owns). An open fills a zero-filled state or leaves it
// holding nothing:
//
//   ResultCode open_x(XState& state, const OpenContext& context, const char* path, bool read_only);
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

template <typename State>
struct StateOps {
  static State& of(void* state) { return *static_cast<State*>(state); }
  static void close(void* state) { delete static_cast<State*>(state); }
  static void geometry(void* state, DiskGeometry& out) { of(state).disk_geometry(out); }
  static ResultCode read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
    return of(state).read(offset, length, buffer);
  }
  static ResultCode write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
    return of(state).write(offset, length, buffer);
  }
  static ResultCode flush(void* state) { return of(state).flush(); }
  static ResultCode select_floppy(void* state, std::uint32_t number) { return of(state).select_floppy(number); }
  static ResultCode describe_floppies(void* state, std::vector<std::string>& slots) {
    return of(state).describe_floppies(slots);
  }
  static std::optional<std::uint8_t> media_type(void* state) { return of(state).media_type(); }
  static ImageType inner_type(const void* state) { return static_cast<const State*>(state)->inner_type(); }
  static bool refused_as_disk(const void* state) { return static_cast<const State*>(state)->refused_as_disk(); }
  static bool may_hold_data(const void* state, std::uint64_t offset, std::uint64_t length) {
    return static_cast<const State*>(state)->may_hold_data(offset, length);
  }
  static bool never_written(const void* state) { return static_cast<const State*>(state)->never_written(); }
  static bool plain_bytes(const void* state, PlainBytes& out) {
    return static_cast<const State*>(state)->plain_bytes(out);
  }
};

template <typename State>
constexpr ImageOps make_state_ops() {
  using Ops = StateOps<State>;
  ImageOps ops{.close = Ops::close, .geometry = Ops::geometry, .read = Ops::read, .write = Ops::write};
  if constexpr (requires(State & s) { s.flush(); }) ops.flush = Ops::flush;
  if constexpr (requires(State & s) { s.select_floppy(std::uint32_t{}); }) ops.select_floppy = Ops::select_floppy;
  if constexpr (requires(State & s, std::vector<std::string> & v) { s.describe_floppies(v); }) {
    ops.describe_floppies = Ops::describe_floppies;
  }
  if constexpr (requires(State & s) { s.media_type(); }) ops.media_type = Ops::media_type;
  if constexpr (requires(const State& s) { s.inner_type(); }) ops.inner_type = Ops::inner_type;
  if constexpr (requires(const State& s) { s.refused_as_disk(); }) ops.refused_as_disk = Ops::refused_as_disk;
  if constexpr (requires(const State& s) { s.may_hold_data(std::uint64_t{}, std::uint64_t{}); }) {
    ops.may_hold_data = Ops::may_hold_data;
  }
  if constexpr (requires(const State& s) { s.never_written(); }) ops.never_written = Ops::never_written;
  if constexpr (requires(const State& s, PlainBytes& p) { s.plain_bytes(p); }) ops.plain_bytes = Ops::plain_bytes;
  return ops;
}

// The one operations table of every image whose state is a State.
template <typename State>
inline constexpr ImageOps kStateOps = make_state_ops<State>();

template <typename State>
using StateOpen = ResultCode (*)(State& state, const OpenContext& context, const char* path, bool read_only);

// Hands a filled state to a handle as an image of `type`.
template <typename State>
void adopt_state(ImageHandle& handle, ImageType type, std::unique_ptr<State> state) {
  handle.adopt(type, state.release());
}

// The probe of a format: a zero-filled state on the heap (-205 when there is
// no memory), the format's open, and on success the handle takes the state
// as an image of `Type`; on failure the state is freed.
template <ImageType Type, typename State, StateOpen<State> Open>
ResultCode probe_format(ImageHandle& handle, const char* path, bool read_only, const OpenContext& context) {
  std::unique_ptr<State> state(new (std::nothrow) State{});
  if (!state) return kErrMemory;
  if (const ResultCode rc = Open(*state, context, path, read_only); rc != kOk) return rc;
  adopt_state(handle, Type, std::move(state));
  return kOk;
}

}  // namespace rvx
