#include "ups_host/store/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ups_host/store/history_store.h"

namespace ups_host {
namespace {

constexpr long kNfsMagic = 0x6969;

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process's descriptor was opened to append only (O_APPEND).
bool Appends(const std::string& process, const char* fd) {
  std::ifstream info(process + "/fdinfo/" + fd);
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") return (std::strtoul(value.c_str(), nullptr, 8) & O_APPEND) != 0;
  }
  return false;
}

// Whether another opening of the file at `path` holds a flock on it: it
// cannot be locked exclusively, but can be shared. False also when that
// cannot be told (the file cannot be opened for reading).
bool Marked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool marked = false;
  // Another process's check holds the lock exclusively for a moment: then
  // neither kind can be had, and the check is tried again.
  for (int tries = 0; tries < 200; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) break;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      marked = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);  // and with it the lock taken
  return marked;
}

// The processes the kernel lists with a shared flock on the file.
std::vector<long> MarkHolders(const struct stat& file) {
  std::ifstream locks("/proc/locks");
  std::vector<long> pids;
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  READ  7455 fe:00:10952851 0 EOF"; a waiter's line has "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind != "FLOCK" || access != "READ") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (major_number == major(file.st_dev) && minor_number == minor(file.st_dev) &&
        inode == static_cast<unsigned long long>(file.st_ino)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// Whether `pid` is an ups-host that has the file open as `others` counts.
bool HostHasItOpen(long pid, const struct stat& file, OthersFiles others) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream comm(base + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "ups-host") return false;
  if (others == OthersFiles::kAny) return true;
  DIR* fds = ::opendir((base + "/fd").c_str());
  if (fds == nullptr) return true;  // its descriptors hidden: counted as not appending
  bool found = false;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((base + "/fd/" + fd->d_name).c_str(), &st) == 0 && Same(st, file) &&
        !Appends(base, fd->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

void Refuse(const struct stat& file, const std::string& path, const std::string& name,
            const std::string& db, OthersFiles others) {
  const struct {
    const char* suffix;
    const char* what;
  } kOwn[] = {{"", "the history database"},
              {"-wal", "the history database's log"},
              {"-shm", "the history database's shared memory"}};
  for (const auto& own : kOwn) {
    struct stat st {};
    if (::stat((db + own.suffix).c_str(), &st) == 0 && Same(st, file)) {
      throw StoreError("refused to write " + name + ": it is " + own.what + " " + db + own.suffix);
    }
  }
  if (!S_ISREG(file.st_mode) || !Marked(path)) return;
  // Only now, rarely: who holds it.
  const long self = static_cast<long>(::getpid());
  for (const long pid : MarkHolders(file)) {
    if (pid != self && HostHasItOpen(pid, file, others)) {
      throw StoreError("refused to write " + name + ": another ups-host (pid " +
                       std::to_string(pid) + ") has it open");
    }
  }
}

}  // namespace

void RefuseOutputOverStore(const std::string& output, const std::string& db, OthersFiles others) {
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return;  // made new: no file of anyone's
  Refuse(st, output, output, db, others);
}

void RefuseOutputOverStore(int fd, const std::string& name, const std::string& db,
                           OthersFiles others) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  // Opened again by its name, so that the check's lock is not this opening's.
  Refuse(st, "/proc/self/fd/" + std::to_string(fd), name, db, others);
}

void MarkInUse(int fd) {
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kNfsMagic) return;
  // Waits only while another process's check holds it, a moment.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
}

}  // namespace ups_host
