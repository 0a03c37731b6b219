#include "ups_host/store/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "ups_host/store/history_store.h"

namespace ups_host {
namespace {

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

// The pid of another ups-host process that has the file open (as `others`
// counts), or 0. Only processes this user may look into are seen.
long OtherHostWithFileOpen(const struct stat& file, OthersFiles others) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const long self = static_cast<long>(::getpid());
  long found = 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "ups-host") continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((base + "/fd/" + fd->d_name).c_str(), &st) == 0 && Same(st, file) &&
          (others == OthersFiles::kAny || !Appends(base, fd->d_name))) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    if (found != 0) break;
  }
  ::closedir(proc);
  return found;
}

void Refuse(const struct stat& file, const std::string& name, const std::string& db,
            OthersFiles others) {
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
  if (!S_ISREG(file.st_mode)) return;
  if (const long pid = OtherHostWithFileOpen(file, others); pid != 0) {
    throw StoreError("refused to write " + name + ": another ups-host (pid " + std::to_string(pid) +
                     ") has it open");
  }
}

}  // namespace

void RefuseOutputOverStore(const std::string& output, const std::string& db, OthersFiles others) {
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return;  // made new: no file of anyone's
  Refuse(st, output, db, others);
}

void RefuseOutputOverStore(int fd, const std::string& name, const std::string& db,
                           OthersFiles others) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  Refuse(st, name, db, others);
}

}  // namespace ups_host
