// The spool: the records a writing process stored and has not yet merged
// into the SQLite file, in an append-only file beside it.
//
//   <db>-spool-<n>     n: the lowest slot number free when its writer
//                      started; the writer holds flock(LOCK_EX) on it while
//                      it lives, so a spool nobody holds is an orphan
//
//   header  16 bytes   "UHSPOOL1", slot (u32), 0 (u32)
//   frame   32 bytes   size (u32: the whole frame, a multiple of 8),
//                      crc (u32: CRC-32 of the size and of bytes 8..end of text),
//                      seq (u64), data id (u32), type code (i32),
//                      time length (u32), record length (u32)
//           then       the stored time, the record, zeros up to the size
//   a frame of size 0 ends the spool
//
// Integers are little-endian. The frames of a spool are those from the
// header on whose CRC holds and whose sequence numbers follow one another:
// a torn frame ends the spool, with everything after it.
//
// The writer appends through a shared mapping of space allocated ahead
// (posix_fallocate), so that storing a frame is a copy into the page cache:
// no system call, and a frame survives the death of its process. A full
// disk shows when the space is allocated, never as SIGBUS. Where the file
// cannot be mapped, each frame is written with pwrite instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ups_host {

class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kSpoolHeaderBytes = 16;
inline constexpr std::size_t kSpoolFrameHeaderBytes = 32;
// Far above any record a device publishes; a larger one is refused, not stored.
inline constexpr std::size_t kSpoolMaxRecordBytes = 1 << 20;
inline constexpr std::size_t kSpoolMaxTimeBytes = 64;

// One record of a spool; time and record point into the spool's bytes.
struct SpoolFrame {
  std::uint64_t seq = 0;
  std::uint32_t device_id = 0;
  std::int32_t type_code = 0;
  std::string_view time;
  const std::uint8_t* record = nullptr;
  std::size_t record_size = 0;
};

// The frames of a spool's bytes (the file from its first byte), in order.
class FrameReader {
 public:
  // Throws SpoolError when the bytes are not a spool of this program (an
  // empty or zeroed header, as of a spool being made, holds no frame).
  FrameReader(const std::uint8_t* data, std::size_t size);

  // False after the last intact frame.
  bool Next(SpoolFrame& frame);
  // Where the frame after the last one read starts.
  std::size_t end() const { return at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = kSpoolHeaderBytes;
  std::optional<std::uint64_t> last_seq_;
};

struct SpoolName {
  unsigned slot = 0;
  std::string path;
};

std::string SpoolPath(const std::string& db_path, unsigned slot);

// The spools beside the database, by slot. Throws SpoolError when the
// folder cannot be listed.
std::vector<SpoolName> FindSpools(const std::string& db_path);

// A spool's bytes as they are now; nothing when it is gone (merged and
// removed meanwhile). Throws SpoolError when it cannot be read.
std::optional<std::vector<std::uint8_t>> ReadSpool(const std::string& path);

// A spool whose writer is gone, locked and read whole.
class OrphanSpool {
 public:
  // Nothing when its writer lives or the file is gone. Throws SpoolError.
  static std::optional<OrphanSpool> Take(const std::string& path);
  OrphanSpool(OrphanSpool&& other) noexcept;
  OrphanSpool& operator=(OrphanSpool&&) = delete;
  OrphanSpool(const OrphanSpool&) = delete;
  ~OrphanSpool();

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Removes the file, once its frames are merged. Throws SpoolError.
  void Remove();

 private:
  OrphanSpool(std::string path, int fd, std::vector<std::uint8_t> bytes);

  std::string path_;
  int fd_ = -1;
  std::vector<std::uint8_t> bytes_;
};

struct SpoolOptions {
  // Test hook: write each frame with pwrite, as where mapping is not possible.
  bool by_write = false;
  // Test hook: space past this many bytes cannot be allocated (0: no limit).
  std::size_t max_bytes = 0;
};

// This process's spool, locked while it lives. Not thread-safe: the store
// serialises its use.
class SpoolWriter {
 public:
  // Claims the lowest free slot beside the database, with its first space
  // allocated. Throws SpoolError (the file is then removed again).
  SpoolWriter(const std::string& db_path, const SpoolOptions& options = {});
  // Unmaps and unlocks; the file stays, unless removed, for the next writer.
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  unsigned slot() const { return slot_; }
  const std::string& path() const { return path_; }
  // The sequence number of the next frame.
  void StartAt(std::uint64_t seq) { next_seq_ = seq; }
  std::uint64_t next_seq() const { return next_seq_; }

  // Appends a frame: a copy into the mapping, and a system call only when the
  // allocated space is used up. Throws SpoolError when it cannot grow; the
  // spool is then as before.
  void Append(std::uint32_t device_id, std::int32_t type_code, std::string_view time,
              const std::uint8_t* record, std::size_t record_size);
  // Takes back the frame just appended (its Save failed).
  void Withdraw();
  // Makes every frame durable. Throws SpoolError.
  void Sync();
  // Every frame is merged into the database, durably: the next frame is
  // written at the start again.
  void Restart();
  // Removes the file (every frame merged); the object is then spent.
  void Remove();

  // The file's bytes up to the end of the last frame, and how many frames.
  const std::uint8_t* data() const;
  std::size_t size() const { return end_; }
  std::size_t frames() const { return frames_; }

 private:
  void Allocate(std::size_t capacity);
  void WriteAt(std::size_t at, const std::uint8_t* bytes, std::size_t size);
  void WriteQuietly(std::size_t at, const std::uint8_t* bytes, std::size_t size);
  // Puts the end mark at `at`: the frames from there on are no longer read.
  void EndFramesAt(std::size_t at);
  [[noreturn]] void Fail(const std::string& what, int error) const;

  std::string path_;
  SpoolOptions options_;
  unsigned slot_ = 0;
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;      // the whole allocated space, or null when written with pwrite
  std::vector<std::uint8_t> image_;  // with pwrite: the bytes written since Restart
  std::size_t capacity_ = 0;
  std::size_t end_ = kSpoolHeaderBytes;
  std::size_t last_ = kSpoolHeaderBytes;  // where the last frame starts
  std::size_t frames_ = 0;
  std::uint64_t next_seq_ = 1;
};

}  // namespace ups_host
