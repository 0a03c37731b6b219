#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ups_host/store/history_store.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {
namespace {

// The name this process's descriptor of the file (dev, ino) now has, as
// the kernel tells it: a new name after a rename, "... (deleted)" after a
// removal; empty when none is found. `links`: the file's names left.
std::string NameOfOpenFile(dev_t dev, ino_t ino, nlink_t& links) {
  links = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::string();
  std::string name;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    links = st.st_nlink;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) name.assign(target, static_cast<std::size_t>(n));
    break;
  }
  ::closedir(dir);
  return name;
}

}  // namespace

std::string HistoryStore::Moved() {
  struct stat st {};
  std::string what;
  const bool stat_ok = ::stat(path_.c_str(), &st) == 0;
  if (stat_ok) {
    if (st.st_dev == dev_ && st.st_ino == ino_) return std::string();
    what = "the database " + path_ + " was replaced by another file while ups-host ran";
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return "the database " + path_ + " cannot be checked (" + std::strerror(errno) + ")";
  } else {
    what = "the database " + path_ + " was removed while ups-host ran";
  }
  nlink_t links = 0;
  const std::string now = NameOfOpenFile(dev_, ino_, links);
  const std::string deleted = " (deleted)";
  const bool named =
      !now.empty() && (now.size() <= deleted.size() ||
                       now.compare(now.size() - deleted.size(), deleted.size(), deleted) != 0);
  if (named) {
    // The kernel's name of the file is its newest: a rename away.
    return "the database " + path_ + " was renamed to " + now + " while ups-host ran";
  }
  if (links > 0) return what + " (the file has another name, which keeps its records)";
  std::lock_guard<std::mutex> lock(mutex_);
  file_lost_ = true;
  // Removed is what its user meant; replaced (a restore, a copy over it) is
  // not, and what the file held is copied out.
  replaced_ = stat_ok;
  return what;
}

void HistoryStore::KeepInTheOpenFile(const std::string& moved) {
  // The log stays under the old name, where a reader of the file at its
  // new name (or of none) would not look: its records go into the file
  // itself, which the checkpoint syncs.
  const std::time_t began = std::time(nullptr);
  long long count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = committed_;
  }
  int log_frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (rc != SQLITE_OK) {
    throw StoreError(moved + "; its log " + path_ + "-wal cannot be copied into it (" +
                     sqlite3_errmsg(db_) + ")");
  }
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    synced_count_ = std::max(synced_count_, count);
    synced_at_ = began;
    lost = file_lost_ && replaced_;
  }
  if (lost) KeepCopy();
  throw StoreError(moved);
}

// A file with no name left goes at exit: its contents are copied to a new
// file beside the path, synced, before anything else is written.
void HistoryStore::KeepCopy() {
  std::string error;
  std::string kept;
  for (int n = 1; n < 100 && kept.empty(); ++n) {
    const std::string name = path_ + ".kept" + (n == 1 ? std::string() : "-" + std::to_string(n));
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) continue;
    Statement copy(*this, "VACUUM INTO ?1");
    copy.Bind(1, name);
    try {
      copy.Run();
    } catch (const StoreError&) {
      error = sqlite3_errmsg(db_);
      ::unlink(name.c_str());
      break;
    }
    // VACUUM INTO leaves its file unsynced.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = ::open(DatabaseFolder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0 && folder >= 0 && ::fsync(folder) == 0;
    if (!synced) error = std::string("cannot sync it (") + std::strerror(errno) + ")";
    if (fd >= 0) ::close(fd);
    if (folder >= 0) ::close(folder);
    if (synced) kept = name;
  }
  if (kept.empty() && error.empty()) error = "every name tried is taken";
  std::lock_guard<std::mutex> lock(mutex_);
  kept_as_ = kept;
  keep_error_ = kept.empty() ? "cannot copy it beside " + path_ + " (" + error + ")" : "";
}

}  // namespace ups_host
