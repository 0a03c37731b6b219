// The spools of schema version 2, read once to bring their records into the
// file. A host of that version kept the records it had not yet merged in an
// append-only file beside the database, one per running host:
//
//   <db>-spool-<n>     held with flock(LOCK_EX) while its host ran
//
//   header  16 bytes   "UHSPOOL1", slot (u32), 0 (u32)
//   frame   32 bytes   size (u32: the whole frame, a multiple of 8),
//                      crc (u32: CRC-32 of the size and of bytes 8..end of text),
//                      seq (u64), data id (u32), type code (i32),
//                      time length (u32), record length (u32)
//           then       the stored time, the record, zeros up to the size
//   a frame of size 0 ends the frames written since the last merge
//
// Integers are little-endian. The file's `spool` table kept, per slot, the
// sequence number of the last frame merged; frames up to it (also those of
// earlier rounds, still in the file past the end) are in the file already.
//
// Reading: every frame at a multiple of 8 whose CRC holds is taken, not only
// those up to the first bad one, so that damage costs only the frames it hit.
// A frame is counted as damaged when its number is missing between frames
// that were read, or when what follows the newest frame is neither the end
// mark nor the end of the file. A host of that version grew its spool by
// whole steps of kSpoolStepBytes: a spool of another size was cut, and
// whatever its host wrote past the cut (how much cannot be told) is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ups_host {

inline constexpr std::size_t kSpoolHeaderBytes = 16;
inline constexpr std::size_t kSpoolFrameHeaderBytes = 32;
inline constexpr std::size_t kSpoolMaxRecordBytes = 1 << 20;
inline constexpr std::size_t kSpoolMaxTimeBytes = 64;
inline constexpr std::size_t kSpoolStepBytes = 128 * 1024;

struct SpoolFrame {
  std::uint64_t seq = 0;
  std::uint32_t device_id = 0;
  std::int32_t type_code = 0;
  std::string time;
  std::vector<std::uint8_t> record;
};

struct SpoolContents {
  bool is_spool = false;  // starts with "UHSPOOL1"
  unsigned slot = 0;      // from the header
  // The frames after `merged`, by sequence number, each once.
  std::vector<SpoolFrame> frames;
  // Frames lost to damage (see above): at least this many.
  std::size_t damaged = 0;
  // The spool is not a whole number of steps: cut at this size.
  bool cut = false;
  std::size_t size = 0;
};

// Reads a spool's bytes, passing over the frames up to `merged`.
SpoolContents ReadSpoolFrames(const std::vector<std::uint8_t>& bytes, std::uint64_t merged);

// The frame's bytes as a host of version 2 wrote them (for tests' fixtures).
std::vector<std::uint8_t> EncodeSpoolFrame(const SpoolFrame& frame);

// A spool file beside the database, locked while it is read and merged.
struct OldSpool {
  unsigned slot = 0;  // from the name
  std::string path;
  int fd = -1;  // held with flock(LOCK_EX); -1: its host still runs
  bool live = false;
  std::vector<std::uint8_t> bytes;
};

// The files named as spools beside `db_path`, by slot, each locked (shared
// for `readers`) and read whole unless its host still holds it (live).
// Throws std::runtime_error naming the file and the cause.
std::vector<OldSpool> TakeOldSpools(const std::string& db_path, bool readers = false);
// Unlocks and closes every one.
void ReleaseOldSpools(std::vector<OldSpool>& spools);

}  // namespace ups_host
