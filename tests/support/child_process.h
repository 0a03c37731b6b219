// A program a test starts: standard input from /dev/null, standard output and
// error into pipes (or files), every wait bounded by poll(). The program runs
// in a process group of its own; when the object goes, or when the program
// ends, that group is killed, so nothing it started outlives the test, also
// when the test fails. Should the test program itself die, the kernel kills
// the child (the parent-death signal), since no destructor runs then.
//
// The parent-death signal follows the thread that started the child: start
// children from the thread that lives as long as they should.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

// How a child is started.
struct ChildOptions {
  std::string cwd;               // empty: the test's own
  std::vector<std::string> env;  // "NAME=value", over the inherited environment
  std::string out_file;          // empty: a pipe that ReadLine and friends read
  std::string err_file;          // empty: a pipe; a file is appended to
  // False: lines ReadLine returned are dropped, so a long run's output does
  // not pile up in the test (OutLines then holds only what was not read).
  bool keep_output = true;
};

class ChildProcess {
 public:
  // Only a failing test waits this long; a loaded two-core machine needs a lot.
  static constexpr std::chrono::milliseconds kPatience{30000};

  using Options = ChildOptions;

  ChildProcess() = default;
  // Starts at once; see Start.
  explicit ChildProcess(const std::vector<std::string>& argv, const Options& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path; no search) with argv. Throws std::runtime_error
  // when it cannot be started, the reason included (exec failures too).
  // A child still running from an earlier Start is killed first.
  void Start(const std::vector<std::string>& argv, const Options& options = {});

  pid_t pid() const { return pid_; }
  // Started and not yet reaped.
  bool Running() const { return pid_ > 0 && !reaped_; }
  // The read end of the output pipe (-1 once it closed), for a caller that
  // polls many children at once and then calls ReadLine with no patience.
  int out_fd() const { return out_fd_; }
  bool OutputClosed() const { return out_fd_ < 0; }

  // The next line of standard output, without its newline; nothing if none
  // came in time or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds patience = kPatience);
  // The next line that matches `pattern` (the lines before it are read and
  // passed over); nothing if none came in time.
  std::optional<std::string> ReadLineMatching(const std::regex& pattern,
                                              std::chrono::milliseconds patience = kPatience);
  // True once standard output, or error, holds `needle` anywhere.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds patience = kPatience);
  bool WaitForError(const std::string& needle, std::chrono::milliseconds patience = kPatience);

  // To the program alone, not its group: it is what the program must handle.
  void Signal(int signal) const;
  // The exit status; 128 + n when killed by signal n; -1 when it did not end
  // in time. Collects what both pipes still hold.
  int Wait(std::chrono::milliseconds patience = kPatience);
  // Signal, then Wait.
  int Stop(int signal, std::chrono::milliseconds patience = kPatience);
  // After Wait: whether it ended by a signal, and "exit 0", "signal 15", ...
  bool KilledBySignal() const;
  std::string Describe() const;

  // Everything printed so far (see keep_output), lines without newlines.
  std::vector<std::string> OutLines() const;
  const std::string& out() const { return out_; }
  // What ReadLine has not returned yet, e.g. a last line without a newline.
  std::string UnreadOutput() const { return out_.substr(out_read_); }
  const std::string& err() const { return err_; }

 private:
  enum class Pumped { kRead, kQuiet, kClosed };
  // Reads what the pipes have, waiting at most until `until`.
  Pumped Pump(std::chrono::steady_clock::time_point until);
  bool WaitFor(const std::string& needle, const std::string& text,
               std::chrono::milliseconds patience);
  // Records the status and ends what the program left in its group.
  void Reaped(int raw_status);
  void Kill();
  void CloseFds();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int raw_status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool keep_output_ = true;
  std::string out_;
  std::size_t out_read_ = 0;
  std::string err_;
};
