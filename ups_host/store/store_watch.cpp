#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  if (::stat(path_.c_str(), &st) == 0) {
    if (st.st_dev == dev_ && st.st_ino == ino_) return std::string();
    return "the database " + path_ + " was replaced by another file while ups-host ran";
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    return "the database " + path_ + " cannot be checked (" + std::strerror(errno) + ")";
  }
  nlink_t links = 0;
  const std::string now = NameOfOpenFile(dev_, ino_, links);
  const std::string deleted = " (deleted)";
  if (now.empty() || (now.size() > deleted.size() &&
                      now.compare(now.size() - deleted.size(), deleted.size(), deleted) == 0)) {
    if (links > 0) {
      return "the database " + path_ +
             " was removed while ups-host ran (the file has another name, which keeps its records)";
    }
    std::lock_guard<std::mutex> queue(queue_mutex_);
    file_lost_ = true;
    return "the database " + path_ + " was removed while ups-host ran";
  }
  return "the database " + path_ + " was renamed to " + now + " while ups-host ran";
}

void HistoryStore::KeepInTheOpenFile(const std::string& moved) {
  // The log stays under the old name, where a reader of the file at its
  // new name (or of none) would not look: its records go into the file
  // itself, which the checkpoint syncs.
  int log_frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (rc != SQLITE_OK) {
    throw StoreError(moved + "; its log " + path_ + "-wal cannot be copied into it (" +
                     sqlite3_errmsg(db_) + ")");
  }
  throw StoreError(moved);
}

// The work of the one committing thread (committing_ is its token): the
}  // namespace ups_host
