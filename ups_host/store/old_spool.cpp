/*
 * Finds the spool files beside a database, locks and reads them, and turns their bytes back into
 * frames. TakeOldSpools fills one OldSpool per file, whose bytes ReadSpoolFrames decodes given the
 * last merged number. The lock lasts as long as the descriptor stays open, so ReleaseOldSpools
 * belongs after the caller's work with the records. ReadSpoolFrames works on memory alone and
 * takes a frame only when IntactFrame accepts its sizes and CRC. EncodeSpoolFrame writes the same
 * layout with the same FrameCrc, so the two sides must change together.
 */
#include "ups_host/store/old_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ups_host {
namespace {

constexpr char kMagic[8] = {'U', 'H', 'S', 'P', 'O', 'O', 'L', '1'};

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
  // This inversion undoes the one at the return, so a call given an earlier result continues as if
  // both pieces were one run of bytes; a fresh CRC starts from 0.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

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

std::uint32_t FrameCrc(const std::uint8_t* frame, std::uint32_t size, std::size_t text_end) {
  std::uint8_t size_bytes[4];
  // The crc field itself, bytes 4 to 7, is left out, and so is the padding after text_end.
  // text_end must be at least 8.
  Put32(size_bytes, size);
  return Crc32(Crc32(0, size_bytes, 4), frame + 8, text_end - 8);
}

// The size of an intact frame at `at`, else 0.
std::size_t IntactFrame(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  if (bytes.size() < at || bytes.size() - at < kSpoolFrameHeaderBytes) return 0;
  const std::uint8_t* p = bytes.data() + at;
  const std::uint32_t size = Get32(p);
  // An end mark, size 0, is turned down here, as is a frame that would run past the bytes read.
  if (size < kSpoolFrameHeaderBytes || size % 8 != 0 || size > bytes.size() - at) return 0;
  const std::uint32_t time_size = Get32(p + 24);
  const std::uint32_t record_size = Get32(p + 28);
  if (time_size > kSpoolMaxTimeBytes || record_size > kSpoolMaxRecordBytes) return 0;
  const std::size_t text_end = kSpoolFrameHeaderBytes + time_size + record_size;
  // size must be text_end rounded up to 8: a text_end of 51 goes with 56, five bytes of padding.
  // From here on the CRC stays inside the buffer.
  if (text_end > size || size - text_end >= 8) return 0;
  if (Get32(p + 4) != FrameCrc(p, size, text_end)) return 0;
  return size;
}

std::string Cause(int error) { return std::string(" (") + std::strerror(error) + ")"; }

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
    // The file got shorter after fstat; what was read is kept and the vector cut down to it.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return 0;
}

}  // namespace

SpoolContents ReadSpoolFrames(const std::vector<std::uint8_t>& bytes, std::uint64_t merged) {
  SpoolContents out;
  if (bytes.size() < kSpoolHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return out;
  }
  out.is_spool = true;
  out.slot = Get32(bytes.data() + 8);
  out.size = bytes.size();
  out.cut = bytes.size() % kSpoolStepBytes != 0;
  // Where the newest intact frame (merged or not) ends, to tell a clean end
  // from damage after it.
  std::size_t newest_end = kSpoolHeaderBytes;
  std::uint64_t newest_seq = 0;
  for (std::size_t at = kSpoolHeaderBytes; at + kSpoolFrameHeaderBytes <= bytes.size();) {
    const std::size_t size = IntactFrame(bytes, at);
    if (size == 0) {
      // Frames start at multiples of 8, so the search goes on at the next one and can pick up an
      // intact frame behind a damaged one.
      at += 8;
      continue;
    }
    const std::uint8_t* p = bytes.data() + at;
    const std::uint64_t seq = Get64(p + 8);
    // Frames of earlier rounds may lie further on with lower numbers. They must not move the end,
    // or the last check would look in the wrong place.
    if (seq >= newest_seq) {
      newest_seq = seq;
      newest_end = at + size;
    }
    if (seq > merged) {
      SpoolFrame frame;
      frame.seq = seq;
      frame.device_id = Get32(p + 16);
      frame.type_code = static_cast<std::int32_t>(Get32(p + 20));
      const std::uint32_t time_size = Get32(p + 24);
      const std::uint32_t record_size = Get32(p + 28);
      const auto* text = p + kSpoolFrameHeaderBytes;
      frame.time.assign(reinterpret_cast<const char*>(text), time_size);
      frame.record.assign(text + time_size, text + time_size + record_size);
      out.frames.push_back(std::move(frame));
    }
    at += size;
  }
  std::sort(out.frames.begin(), out.frames.end(),
            [](const SpoolFrame& a, const SpoolFrame& b) { return a.seq < b.seq; });
  out.frames.erase(
      std::unique(out.frames.begin(), out.frames.end(),
                  [](const SpoolFrame& a, const SpoolFrame& b) { return a.seq == b.seq; }),
      out.frames.end());
  // Numbers missing between the last merged frame and the newest one read.
  std::uint64_t expected = merged + 1;
  // With merged 10 and frames 11 and 14, the 14 comes where 12 is expected and adds 2. The numbers
  // are sorted, unique and above merged, so the subtraction cannot wrap.
  for (const SpoolFrame& frame : out.frames) {
    out.damaged += static_cast<std::size_t>(frame.seq - expected);
    expected = frame.seq + 1;
  }
  // After the newest frame (or the header, when none was read): the end
  // mark, a size of 0, or the end of the file; anything else is a frame that
  // cannot be read.
  if (newest_end + 4 <= bytes.size() && Get32(bytes.data() + newest_end) != 0) ++out.damaged;
  return out;
}

std::vector<std::uint8_t> EncodeSpoolFrame(const SpoolFrame& frame) {
  const std::size_t text_end = kSpoolFrameHeaderBytes + frame.time.size() + frame.record.size();
  // Rounds up to a multiple of 8: 57 becomes 64. The vector starts zeroed, which gives the
  // padding.
  const std::size_t size = (text_end + 7) & ~std::size_t{7};
  std::vector<std::uint8_t> out(size, 0);
  Put64(&out[8], frame.seq);
  Put32(&out[16], frame.device_id);
  Put32(&out[20], static_cast<std::uint32_t>(frame.type_code));
  Put32(&out[24], static_cast<std::uint32_t>(frame.time.size()));
  Put32(&out[28], static_cast<std::uint32_t>(frame.record.size()));
  std::memcpy(&out[kSpoolFrameHeaderBytes], frame.time.data(), frame.time.size());
  if (!frame.record.empty()) {
    std::memcpy(&out[kSpoolFrameHeaderBytes + frame.time.size()], frame.record.data(),
                frame.record.size());
  }
  Put32(&out[0], static_cast<std::uint32_t>(size));
  // Comes last, since the CRC covers the fields and text written above.
  Put32(&out[4], FrameCrc(out.data(), static_cast<std::uint32_t>(size), text_end));
  return out;
}

std::vector<OldSpool> TakeOldSpools(const std::string& db_path, bool readers) {
  const auto slash = db_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : db_path.substr(0, slash);
  const std::string prefix =
      (slash == std::string::npos ? db_path : db_path.substr(slash + 1)) + "-spool-";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list the folder " + folder + Cause(errno));
  std::vector<OldSpool> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // At least one character must follow the prefix, so that digits[0] exists, and at most nine,
    // so that the number fits in 32 bits.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string_view digits = name.substr(prefix.size());
    // A leading zero is refused, so a slot has a single possible name: 3 but not 03.
    if (digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    OldSpool spool;
    spool.slot = static_cast<unsigned>(std::stoul(std::string(digits)));
    spool.path = db_path + "-spool-" + std::string(digits);
    found.push_back(std::move(spool));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const OldSpool& a, const OldSpool& b) { return a.slot < b.slot; });
  for (OldSpool& spool : found) {
    const int fd = ::open(spool.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Kept first, since closing the other spools may change errno.
      const int error = errno;
      ReleaseOldSpools(found);
      throw std::runtime_error("cannot read the spool " + spool.path + Cause(error));
    }
    // A reader holds its lock for a moment only; a host of that version
    // holds it while it runs.
    int tries = 0;
    // Up to 50 tries, 2 ms apart, so about a tenth of a second. A lock won on the last try leaves
    // tries at 49; 50 means that one failed too.
    while (::flock(fd, (readers ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && ++tries < 50) {
      ::usleep(2000);
    }
    if (tries == 50) {
      ::close(fd);
      // A live spool keeps fd -1 and empty bytes, which ReadSpoolFrames would report as no spool,
      // so look at live first.
      spool.live = true;  // its host still runs
      continue;
    }
    // Stored before the read, so that ReleaseOldSpools also closes this descriptor when the read
    // fails.
    spool.fd = fd;
    if (const int error = ReadWhole(fd, spool.bytes); error != 0) {
      ReleaseOldSpools(found);
      throw std::runtime_error("cannot read the spool " + spool.path + Cause(error));
    }
  }
  return found;
}

void ReleaseOldSpools(std::vector<OldSpool>& spools) {
  for (OldSpool& spool : spools) {
    // Closing drops the flock, and the -1 set below makes a second call pass the entry by.
    if (spool.fd >= 0) ::close(spool.fd);
    spool.fd = -1;
  }
}

}  // namespace ups_host
