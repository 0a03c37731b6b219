#include "ups_host/program/control_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "ups_host/output/shown_text.h"
#include "ups_host/output/usage_error.h"

namespace ups_host {
namespace {

// How often a run in the background looks whether it is in the foreground again.
constexpr int kBackgroundRetryMs = 1000;
// How often the path of a FIFO read is looked at.
constexpr int kFifoWatchMs = 1000;

// A line longer than this is no command; it is dropped whole.
constexpr std::size_t kLongestLine = 256;

constexpr const char* kCommands =
    "[DATA_ID] quick | minutes:N | until-low | cancel-test | beeper-toggle";

}  // namespace

ControlInput::ControlInput(int fd, const StopSignal& stop, Dispatch dispatch, std::string fifo,
                           Answer answer)
    : fd_(fd),
      fifo_(std::move(fifo)),
      quit_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_(stop),
      dispatch_(std::move(dispatch)),
      answer_(std::move(answer)) {
  thread_ = std::thread([this] { Read(); });
}

ControlInput::~ControlInput() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(quit_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(quit_);
  ::close(fd_);
}

std::string ControlInput::Commands() { return kCommands; }

int ControlInput::TerminalInput() {
  if (::isatty(STDIN_FILENO) != 1) return -1;
  // A run put in the background (&, Ctrl-Z then bg) must not be stopped for
  // reading its terminal: its reads fail instead, and are tried again later.
  std::signal(SIGTTIN, SIG_IGN);
  return ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
}

namespace {

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a FIFO";
}

// Read and write: a FIFO opened so has a writer of its own, and reads no
// end of input between the writers that come and go.
int OpenFifo(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

int ControlInput::OpenControl(const std::string& path) {
  if (path == "-") {
    const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw UsageError("--control -: standard input is not open");
    return fd;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw UsageError("--control: cannot open " + path + ": " + std::strerror(errno) +
                     " (make a FIFO there with mkfifo " + path + ")");
  }
  // A folder, a device that never ends (/dev/zero) or a file is no stream
  // of commands a script writes.
  if (!S_ISFIFO(st.st_mode)) {
    throw UsageError("--control: " + path + " is " + FileKind(st.st_mode) +
                     ", not a FIFO (make one with mkfifo, or give - for standard input)");
  }
  const int fd = OpenFifo(path);
  if (fd < 0) throw UsageError("--control: cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

void ControlInput::WatchFifo() {
  if (fifo_.empty()) return;
  struct stat now {};
  struct stat held {};
  const bool there = ::stat(fifo_.c_str(), &now) == 0;
  if (::fstat(fd_, &held) != 0) return;
  if (there && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return;
  if (there && S_ISFIFO(now.st_mode)) {
    const int fd = OpenFifo(fifo_);
    if (fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      fifo_gone_ = false;
      std::cerr << "ups-host: control: " << fifo_ << " is a new FIFO; commands are read from it"
                << std::endl;
      return;
    }
  }
  if (fifo_gone_) return;
  fifo_gone_ = true;
  std::cerr << "ups-host: control: " << fifo_
            << (there ? std::string(" is ") + FileKind(now.st_mode) + " now, not the FIFO read"
                      : std::string(" was removed"))
            << "; no command can reach the run until a FIFO is made there again" << std::endl;
}

std::optional<std::pair<std::optional<std::uint32_t>, UnitCommand>> ControlInput::ParseLine(
    const std::string& line, std::string& error) {
  std::istringstream in(line);
  std::string first;
  std::string second;
  std::string more;
  in >> first >> second >> more;
  error.clear();
  if (first.empty()) return std::nullopt;
  std::optional<std::uint32_t> data_id;
  std::string command = first;
  if (first.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    const unsigned long long id = std::strtoull(first.c_str(), nullptr, 10);
    if (errno != 0 || id > 0xffffffffULL) {
      error = first + " is not a data id";
      return std::nullopt;
    }
    data_id = static_cast<std::uint32_t>(id);
    command = second;
  } else if (!second.empty()) {
    more = second;
  }
  if (!more.empty()) {
    error = "\"" + line + "\" is not one command: " + kCommands;
    return std::nullopt;
  }
  const std::optional<UnitCommand> parsed = ParseUnitCommand(command, false, error);
  if (!parsed) return std::nullopt;
  return std::make_pair(data_id, *parsed);
}

void ControlInput::Read() {
  std::string line;
  bool too_long = false;
  bool background = false;
  for (;;) {
    // In the background the terminal is watched again once a second.
    pollfd fds[3] = {
        {background ? -1 : fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {quit_, POLLIN, 0}};
    const int n = ::poll(fds, 3,
                         background       ? kBackgroundRetryMs
                         : !fifo_.empty() ? kFifoWatchMs
                                          : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || fds[2].revents != 0) return;
    WatchFifo();
    background = false;
    if (n == 0) continue;
    char buffer[256];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0 && errno == EIO && ::isatty(fd_) == 1) {
      background = true;
      continue;
    }
    if (got <= 0) return;  // the end of the input (Ctrl-D), or it failed
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < kLongestLine) {
          line.push_back(buffer[i]);
        } else {
          too_long = true;
        }
        continue;
      }
      if (too_long) {
        std::cerr << "ups-host: control: a line longer than " << kLongestLine
                  << " characters is no command" << std::endl;
      } else {
        Take(line);
      }
      line.clear();
      too_long = false;
    }
  }
}

void ControlInput::Take(const std::string& line) {
  std::string error;
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  std::istringstream words(line);
  std::string word;
  words >> word;
  if (word == "help") {
    std::cerr << "ups-host: commands, one a line: " << kCommands
              << (answer_ ? " | done | skip (the answer to a plan's prompt)" : "") << std::endl;
    return;
  }
  // "[DATA_ID] done" or "[DATA_ID] skip": the answer to a plan's prompt.
  if (answer_) {
    std::string second, more;
    words >> second >> more;
    const bool numbered = !second.empty() &&
                          word.find_first_not_of("0123456789") == std::string::npos &&
                          word.size() <= 10 && std::stoull(word) <= 0xffffffffULL;
    const std::string& said = numbered ? second : word;
    if ((said == "done" || said == "skip") && more.empty() && (numbered || second.empty())) {
      std::optional<std::uint32_t> data_id;
      if (numbered) data_id = static_cast<std::uint32_t>(std::stoull(word));
      if (!answer_(data_id, said == "skip")) {
        std::cerr << "ups-host: control: no prompt waits for an answer" << std::endl;
      }
      return;
    }
  }
  const auto parsed = ParseLine(line, error);
  if (!parsed) {
    // The line is as the writer sent it: shown escaped, never raw.
    std::cerr << "ups-host: control: " << ShownText(error) << std::endl;
    return;
  }
  if (!dispatch_(parsed->first, parsed->second)) {
    std::cerr << "ups-host: control: no unit of data id " << *parsed->first << std::endl;
  }
}

}  // namespace ups_host
