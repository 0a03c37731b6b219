/*
 * Keeps records in an append-only spool file beside the database until they are merged.
 * SpoolWriter claims a numbered slot, holds an exclusive lock on its file and appends checksummed
 * frames, through a shared mapping or, failing that, with pwrite. FrameReader walks the bytes of a
 * spool and stops at the first frame that does not hold up. FindSpools lists the spools of a
 * database, and OrphanSpool takes over one whose writer no longer holds the lock. The lock tells
 * live spools from orphans, so it must be held until the file's name is gone.
 */
#include "ups_host/store/history_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace ups_host {
namespace {

constexpr char kMagic[8] = {'U', 'H', 'S', 'P', 'O', 'O', 'L', '1'};
// Space is allocated in steps of this much: at the default merge cadence a
// spool of 40-byte records never needs a second step.
constexpr std::size_t kStep = 128 * 1024;
// The zero size that ends the spool after the last frame.
constexpr std::size_t kEndMark = 8;

// Each entry is the CRC of one byte value, low bit first, worked out at compile time.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// CRC-32 (the polynomial of zlib and Ethernet), continued from `crc`.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // The inversions at both ends cancel between chained calls, so a CRC continued over two pieces
  // equals that of the pieces joined.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Numbers are stored low byte first whatever the machine: 0x01020304 becomes 04 03 02 01.
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
  return value;
}
std::uint64_t Get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// Covers the size, then the bytes from offset 8 to the end of the record; the CRC field itself and
// the padding are left out. The size comes as an argument because Append computes the CRC before
// it stores the size in the frame.
std::uint32_t FrameCrc(const std::uint8_t* frame, std::uint32_t size, std::size_t text_end) {
  std::uint8_t size_bytes[4];
  Put32(size_bytes, size);
  return Crc32(Crc32(0, size_bytes, 4), frame + 8, text_end - 8);
}

std::string Cause(int error) { return std::string(" (") + std::strerror(error) + ")"; }

void Folder(const std::string& path, std::string& folder, std::string& base) {
  const auto slash = path.rfind('/');
  // "h.db" gives the folder "." and "/h.db" gives "/".
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a file whole from an open descriptor; errno on failure.
int ReadWhole(int fd, std::vector<std::uint8_t>& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The file shrank after fstat; what was read is kept.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return 0;
}

// Still the file named `path`, not one removed from under the lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_file {
  }, named{};
  // Inode and device together identify a file, so a new file under the same name does not pass for
  // the locked one.
  return ::fstat(fd, &open_file) == 0 && open_file.st_nlink > 0 &&
         ::stat(path.c_str(), &named) == 0 && named.st_ino == open_file.st_ino &&
         named.st_dev == open_file.st_dev;
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

FrameReader::FrameReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
  static const std::uint8_t kZeros[sizeof kMagic] = {};
  if (size < kSpoolHeaderBytes || std::memcmp(data, kZeros, sizeof kMagic) == 0) {
    size_ = 0;  // being made, or made and never written to
    return;
  }
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    throw SpoolError("is not a spool of ups-host (it does not start with \"UHSPOOL1\")");
  }
}

// Returns false both at the end mark and at a damaged or half-written frame. The position moves
// only past a good frame, so a further call on the same bytes gives false again. The frame's time
// and record point into the reader's data, which must outlive them.
bool FrameReader::Next(SpoolFrame& frame) {
  // The first test keeps the unsigned subtraction from wrapping when the constructor has set size_
  // to 0.
  if (size_ < at_ || size_ - at_ < kSpoolFrameHeaderBytes) return false;
  const std::uint8_t* p = data_ + at_;
  const std::uint32_t size = Get32(p);
  // The end mark's size of 0 fails the first test here.
  if (size < kSpoolFrameHeaderBytes || size % 8 != 0 || size > size_ - at_) return false;
  const std::uint32_t time_size = Get32(p + 24);
  const std::uint32_t record_size = Get32(p + 28);
  // Both lengths are bounded before they are added and used to reach into the data.
  if (time_size > kSpoolMaxTimeBytes || record_size > kSpoolMaxRecordBytes) return false;
  const std::size_t text_end = kSpoolFrameHeaderBytes + time_size + record_size;
  // Padding only fills up to the next multiple of 8: a text end of 99 goes with a size of 104.
  if (text_end > size || size - text_end >= 8) return false;
  if (Get32(p + 4) != FrameCrc(p, size, text_end)) return false;
  const std::uint64_t seq = Get64(p + 8);
  // Restart leaves old frames in the file but keeps counting. If frame 4 overwrites frame 1 and
  // its end mark is lost, the old frame 2 may follow; it is not 5, so reading stops. The first
  // frame may have any number.
  if (last_seq_ && seq != *last_seq_ + 1) return false;  // a stale frame of an earlier round
  frame.seq = seq;
  frame.device_id = Get32(p + 16);
  frame.type_code = static_cast<std::int32_t>(Get32(p + 20));
  frame.time =
      std::string_view(reinterpret_cast<const char*>(p + kSpoolFrameHeaderBytes), time_size);
  frame.record = p + kSpoolFrameHeaderBytes + time_size;
  frame.record_size = record_size;
  last_seq_ = seq;
  at_ += size;
  return true;
}

std::string SpoolPath(const std::string& db_path, unsigned slot) {
  return db_path + "-spool-" + std::to_string(slot);
}

std::vector<SpoolName> FindSpools(const std::string& db_path) {
  std::string folder, base;
  Folder(db_path, folder, base);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw SpoolError("cannot list the folder " + folder + Cause(errno));
  const std::string prefix = base + "-spool-";
  std::vector<SpoolName> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // At most nine digits are accepted, so the number fits an unsigned int.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string_view digits = name.substr(prefix.size());
    // Slots are counted from 1 and written without leading zeros, so such a name is not one
    // SpoolPath makes for a writer.
    if (digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto slot = static_cast<unsigned>(std::stoul(std::string(digits)));
    found.push_back(SpoolName{slot, SpoolPath(db_path, slot)});
  }
  ::closedir(dir);
  // Sorted by number, so slot 2 comes before slot 10.
  std::sort(found.begin(), found.end(),
            [](const SpoolName& a, const SpoolName& b) { return a.slot < b.slot; });
  return found;
}

// Takes no lock, so the writer may be in the middle of a frame; FrameReader stops before one that
// is incomplete. A missing file gives nullopt and is no error.
std::optional<std::vector<std::uint8_t>> ReadSpool(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SpoolError("cannot read the spool " + path + Cause(errno));
  }
  std::vector<std::uint8_t> bytes;
  const int error = ReadWhole(fd, bytes);
  ::close(fd);
  if (error != 0) throw SpoolError("cannot read the spool " + path + Cause(error));
  return bytes;
}

OrphanSpool::OrphanSpool(std::string path, int fd, std::vector<std::uint8_t> bytes)
    : path_(std::move(path)), fd_(fd), bytes_(std::move(bytes)) {}

OrphanSpool::OrphanSpool(OrphanSpool&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), bytes_(std::move(other.bytes_)) {
  // Otherwise the moved-from object's destructor would close the descriptor and drop the lock.
  other.fd_ = -1;
}

OrphanSpool::~OrphanSpool() { CloseQuietly(fd_); }

// Gives nullopt when there is nothing to take: the file is missing, locked by its writer, or
// removed before the lock was obtained. The bytes are read under the lock, and the returned object
// keeps it until Remove or its destructor.
std::optional<OrphanSpool> OrphanSpool::Take(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SpoolError("cannot read the spool " + path + Cause(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK || error == EINTR) return std::nullopt;  // its writer lives
    throw SpoolError("cannot lock the spool " + path + Cause(error));
  }
  if (!StillNamed(fd, path)) {  // merged and removed by another writer meanwhile
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  if (const int error = ReadWhole(fd, bytes); error != 0) {
    ::close(fd);
    throw SpoolError("cannot read the spool " + path + Cause(error));
  }
  return OrphanSpool(path, fd, std::move(bytes));
}

void OrphanSpool::Remove() {
  // The name goes before the lock does; in the other order another process could take the same
  // spool and merge it again.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw SpoolError("cannot remove the spool " + path_ + Cause(errno));
  }
  CloseQuietly(fd_);
  fd_ = -1;
}

SpoolWriter::SpoolWriter(const std::string& db_path, const SpoolOptions& options)
    : options_(options) {
  // The spool is read by whoever may read the database.
  mode_t mode = 0644;
  struct stat db {};
  // Keeps the read and write bits alone, and the umask still applies when the file is created.
  if (::stat(db_path.c_str(), &db) == 0) mode = db.st_mode & 0666;
  int retries = 0;
  for (unsigned slot = 1; fd_ < 0; ++slot) {
    const std::string path = SpoolPath(db_path, slot);
    // O_EXCL lets just one process create a given slot's file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another writer's, or an orphan left for the next one
      throw SpoolError("cannot create the spool " + path + Cause(errno));
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw SpoolError("cannot lock the spool " + path + Cause(error));
    }
    // Another writer looking for orphans may have taken the empty file for
    // one and removed it before the lock was ours: the slot is tried again.
    if (!StillNamed(fd, path)) {
      ::close(fd);
      if (++retries > 100) throw SpoolError("cannot keep the spool " + path + ": it is removed");
      // Cancels the loop's increment, so the same slot comes up next.
      --slot;
      continue;
    }
    fd_ = fd;
    path_ = path;
    slot_ = slot;
  }
  try {
    Allocate(kStep);
    std::uint8_t header[kSpoolHeaderBytes] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    Put32(header + 8, slot_);
    if (map_ != nullptr) {
      std::memcpy(map_, header, sizeof header);
    } else {
      image_.assign(header, header + sizeof header);
      WriteAt(0, header, sizeof header);
    }
    // The name survives a power cut once the first sync has the frames.
    std::string folder, base;
    Folder(path_, folder, base);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the mapping, the file and the
    // descriptor are released here.
    if (map_ != nullptr) ::munmap(map_, capacity_);
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

// Leaves the file in place unless Remove was called; closing the descriptor drops the lock, and
// the spool can then be taken as an orphan.
SpoolWriter::~SpoolWriter() {
  if (map_ != nullptr) ::munmap(map_, capacity_);
  CloseQuietly(fd_);
}

void SpoolWriter::Fail(const std::string& what, int error) const {
  throw SpoolError(what + " the spool " + path_ + Cause(error));
}

// Grows the file from capacity_ to capacity and the mapping with it. Blocks are reserved up front
// because a store into a mapped page without disk space raises a signal instead of returning an
// error. capacity_ changes last, so a failure leaves the old value in force. The mapping may move,
// which makes earlier pointers into it invalid.
void SpoolWriter::Allocate(std::size_t capacity) {
  // A limit of 0 means none; going over it is reported like a full disk.
  if (options_.max_bytes != 0 && capacity > options_.max_bytes) {
    Fail("cannot allocate " + std::to_string(capacity) + " bytes for", ENOSPC);
  }
  const auto from = static_cast<off_t>(capacity_);
  const auto length = static_cast<off_t>(capacity - capacity_);
  // posix_fallocate returns its error and does not set errno.
  int error = ::posix_fallocate(fd_, from, length);
  if (error == EOPNOTSUPP || error == ENOSYS) {
    // A file system without fallocate: zeros written are allocated as well.
    static const std::uint8_t kZeros[4096] = {};
    error = 0;
    for (off_t at = from; at < from + length && error == 0;) {
      const auto n = ::pwrite(
          fd_, kZeros, static_cast<std::size_t>(std::min<off_t>(sizeof kZeros, from + length - at)),
          at);
      if (n < 0 && errno != EINTR) error = errno;
      if (n == 0) error = ENOSPC;
      if (n > 0) at += n;
    }
  }
  if (error != 0) Fail("cannot allocate " + std::to_string(capacity) + " bytes for", error);
  // Mapping is tried at the first allocation only; if map_ is null after it, the writer stays with
  // pwrite.
  if (capacity_ == 0 && !options_.by_write) {
    void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    // Where mapping is not possible, frames are written with pwrite.
    if (map != MAP_FAILED) map_ = static_cast<std::uint8_t*>(map);
  } else if (map_ != nullptr) {
    void* map = ::mremap(map_, capacity_, capacity, MREMAP_MAYMOVE);
    if (map == MAP_FAILED) Fail("cannot map " + std::to_string(capacity) + " bytes of", errno);
    map_ = static_cast<std::uint8_t*>(map);
  }
  capacity_ = capacity;
}

void SpoolWriter::WriteAt(std::size_t at, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is reported as a full disk, since errno says nothing then.
    if (n <= 0) Fail("cannot write", n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

void SpoolWriter::WriteQuietly(std::size_t at, const std::uint8_t* bytes, std::size_t size) {
  try {
    WriteAt(at, bytes, size);
  } catch (const SpoolError&) {
  }
}

// The pointer holds until the next Append, which may move the mapping or the image.
const std::uint8_t* SpoolWriter::data() const { return map_ != nullptr ? map_ : image_.data(); }

void SpoolWriter::Append(std::uint32_t device_id, std::int32_t type_code, std::string_view time,
                         const std::uint8_t* record, std::size_t record_size) {
  // Refused before anything changes, so the spool can still take other frames.
  if (time.size() > kSpoolMaxTimeBytes || record_size > kSpoolMaxRecordBytes) {
    throw SpoolError("a frame of this size does not fit in the spool " + path_);
  }
  const std::size_t text_end = kSpoolFrameHeaderBytes + time.size() + record_size;
  // Rounds up to a multiple of 8, so 99 becomes 104 and the next frame starts aligned.
  const std::size_t size = (text_end + 7) & ~std::size_t{7};
  // The end mark must fit as well. With 131072 bytes allocated, 131000 used and a frame of 72, the
  // sum is 131080, so the spool grows to 262144.
  if (end_ + size + kEndMark > capacity_) {
    Allocate(std::max(capacity_ + kStep, (end_ + size + kEndMark + kStep - 1) / kStep * kStep));
  }
  std::uint8_t* frame;
  if (map_ != nullptr) {
    frame = map_ + end_;
  } else {
    // Without a mapping, the image mirrors the file's contents and the frame is built there first.
    image_.resize(end_ + size + kEndMark);
    frame = image_.data() + end_;
  }
  // The end mark after the frame first and the frame's size last, so that a
  // frame whose size is there is there whole.
  std::memset(frame + text_end, 0, size + kEndMark - text_end);
  Put64(frame + 8, next_seq_);
  Put32(frame + 16, device_id);
  Put32(frame + 20, static_cast<std::uint32_t>(type_code));
  Put32(frame + 24, static_cast<std::uint32_t>(time.size()));
  Put32(frame + 28, static_cast<std::uint32_t>(record_size));
  std::memcpy(frame + kSpoolFrameHeaderBytes, time.data(), time.size());
  if (record_size > 0) {
    std::memcpy(frame + kSpoolFrameHeaderBytes + time.size(), record, record_size);
  }
  Put32(frame + 4, FrameCrc(frame, static_cast<std::uint32_t>(size), text_end));
  // Keeps the compiler and the processor from moving the store of the size ahead of the stores
  // that fill the frame.
  std::atomic_thread_fence(std::memory_order_release);
  Put32(frame, static_cast<std::uint32_t>(size));
  if (map_ == nullptr) {
    try {
      WriteAt(end_, frame, size + kEndMark);
    } catch (...) {
      // end_ and the counters have not moved yet, so the next Append builds its frame at the same
      // place with the same number.
      image_.resize(end_);
      throw;
    }
  }
  last_ = end_;
  end_ += size;
  ++frames_;
  ++next_seq_;
}

// Puts a zero size at the given offset, which ends reading there; the bytes behind it stay in the
// file.
void SpoolWriter::EndFramesAt(std::size_t at) {
  std::uint8_t mark[kEndMark] = {};
  if (map_ != nullptr) {
    std::memcpy(map_ + at, mark, sizeof mark);
  } else {
    image_.resize(at);
    // Should the mark not reach the file, what follows it is the withdrawn
    // frame, which the next frame overwrites, or merged ones, which every
    // reader passes over.
    WriteQuietly(at, mark, sizeof mark);
  }
}

void SpoolWriter::Withdraw() {
  // Just the latest frame can be taken back, and once: afterwards last_ equals end_ until the next
  // Append.
  if (frames_ == 0 || last_ == end_) return;
  EndFramesAt(last_);
  end_ = last_;
  --frames_;
  // The next frame takes the number again, since a gap would make FrameReader stop.
  --next_seq_;
}

void SpoolWriter::Sync() {
  // msync needs a page-aligned start, so it begins at the mapping's base and not at the newest
  // frame.
  const int rc = map_ != nullptr ? ::msync(map_, end_, MS_SYNC) : ::fdatasync(fd_);
  if (rc != 0) Fail("cannot sync", errno);
}

// Empties the spool for reuse and keeps its space. Frames not merged before this are lost to
// readers. next_seq_ is not reset, which lets FrameReader tell old frames from new ones.
void SpoolWriter::Restart() {
  EndFramesAt(kSpoolHeaderBytes);
  end_ = last_ = kSpoolHeaderBytes;
  frames_ = 0;
}

void SpoolWriter::Remove() {
  if (map_ != nullptr) ::munmap(map_, capacity_);
  map_ = nullptr;
  capacity_ = 0;
  // Unlinked while the lock is still held, so that no other process can take the file for an
  // orphan.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    CloseQuietly(fd_);
    // The descriptor is given up even on failure, so the destructor has nothing left to close.
    fd_ = -1;
    throw SpoolError("cannot remove the spool " + path_ + Cause(error));
  }
  CloseQuietly(fd_);
  fd_ = -1;
}

}  // namespace ups_host
