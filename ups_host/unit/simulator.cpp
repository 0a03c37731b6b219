#include "ups_host/unit/simulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ups_host/output/usage_error.h"

namespace ups_host {
namespace {

// Generous: on a loaded machine a fresh process may take a while to start.
constexpr int kReadyTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;

constexpr char kFolderPrefix[] = "ups-host-sim.";
// Attempts at a fresh folder before giving up; each loses only to another
// host's sweep in the instant between making and locking it.
constexpr int kFolderAttempts = 5;

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A folder is stale when nothing holds its lock (the kernel drops the lock of
// a killed host) and what is left inside is only dangling links: a living
// host of a build that did not lock its folder still has a link to a
// terminal, and its folder stays.
bool RemoveIfStale(int root_fd, const char* name) {
  const int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  const int list_fd = ::dup(fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(fd);
    return false;
  }
  std::vector<std::string> links;
  bool only_dangling_links = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat target;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        ::fstatat(fd, entry->d_name, &target, 0) == 0) {
      only_dangling_links = false;
      break;
    }
    links.push_back(entry_name);
  }
  ::closedir(dir);
  bool removed = false;
  if (only_dangling_links) {
    for (const std::string& link : links) ::unlinkat(fd, link.c_str(), 0);
    removed = ::unlinkat(root_fd, name, AT_REMOVEDIR) == 0;
  }
  ::close(fd);
  return removed;
}

// Folders of this user's earlier hosts that were killed before they could
// remove their own.
void SweepStaleFolders(const std::string& root) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  const int list_fd = ::dup(root_fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(root_fd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kFolderPrefix, sizeof kFolderPrefix - 1) == 0) {
      candidates.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : candidates) RemoveIfStale(root_fd, name.c_str());
  ::close(root_fd);
}

// Makes the private folder and locks it for as long as `lock_fd` stays open.
std::string MakeLockedFolder(const std::string& root, int& lock_fd) {
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    std::string path = root + "/" + kFolderPrefix + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      throw UsageError("cannot make a temporary directory in " + root + ": " +
                       std::strerror(errno));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held;
    struct stat named;
    // Another host's sweep may have taken the folder before the lock did.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lock_fd = fd;
      return path;
    }
    if (fd >= 0) ::close(fd);
  }
  throw UsageError("cannot make a temporary directory in " + root + ": it keeps vanishing");
}

// Waits for the child to end, up to `ms`; true once it has been reaped.
bool Reap(pid_t pid, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace

Simulator::Simulator(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) {
    throw UsageError("cannot start the simulator " + program + ": " + std::strerror(errno));
  }
  const std::string root = TempRoot();
  SweepStaleFolders(root);
  dir_ = MakeLockedFolder(root, dir_fd_);
  link_ = dir_ + "/ups";

  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back("--link");
  words.push_back(link_);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    RemoveFolder();
    throw UsageError("cannot start the simulator: " + std::string(std::strerror(errno)));
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    RemoveFolder();
    throw UsageError("cannot start the simulator: " + std::string(std::strerror(errno)));
  }
  if (pid_ == 0) {
    // Its own process group keeps a Ctrl-C at the terminal from reaching it
    // before the host is done with the port; the host stops it instead, or
    // the kernel does should the host die.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  stdout_fd_ = out[0];

  // The first line is the pseudo-terminal's path.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{stdout_fd_, POLLIN, 0};
    const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    char buffer[256];
    const ssize_t got = n > 0 ? ::read(stdout_fd_, buffer, sizeof buffer) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Stop();
      throw UsageError(n > 0 ? "the simulator " + program + " exited before it was ready"
                             : "the simulator " + program + " did not start in time");
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  line.resize(line.find('\n'));
  struct stat st;
  port_ = ::lstat(link_.c_str(), &st) == 0 ? link_ : line;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!Reap(pid_, kStopTimeoutMs)) {
      ::kill(pid_, SIGKILL);
      Reap(pid_, kStopTimeoutMs);
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  RemoveFolder();
}

void Simulator::RemoveFolder() {
  if (!link_.empty()) ::unlink(link_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  link_.clear();
  dir_.clear();
  // Unlocked only once it is gone, so that no sweep sees it half removed.
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

}  // namespace ups_host
