// A serial line in raw 8N1 at a given speed, non-blocking, for use with
// poll(). Works the same on a USB serial adapter and on a pseudo-terminal.
//
// The port is the host's alone while it is open: an exclusive advisory lock
// (flock, as other serial tools take it) and the terminal's exclusive mode
// (TIOCEXCL), both taken without waiting. A port another program holds is
// refused, never shared: two readers on one line split its replies between
// them and publish cut ones.
#pragma once

#include <cstddef>
#include <string>

namespace ups_host {

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  enum class OpenResult { kOpened, kFailed, kInUse };

  // Opens, locks and configures `path`. kFailed leaves the reason in `error`
  // (e.g. "No such file or directory") and `errno_value`; kInUse means
  // another program holds the port's lock or its exclusive mode.
  OpenResult Open(const std::string& path, int baud_rate, std::string& error, int& errno_value);
  bool Open(const std::string& path, int baud_rate, std::string& error) {
    int ignored = 0;
    return Open(path, baud_rate, error, ignored) == OpenResult::kOpened;
  }
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Each returns 0 or an errno value. Input waiting on the line is dropped
  // before an inquiry so that a late reply cannot be taken for the next one.
  int DropInput();
  int Write(const unsigned char* data, std::size_t length);

  // Reads what is there: > 0 bytes read, 0 nothing yet, -1 the line is gone
  // (hang-up or read error; `error` says which).
  long Read(unsigned char* buffer, std::size_t size, int& error);

  // True when `error` from the calls above means the device went away rather
  // than a momentary condition such as a full output queue.
  static bool IsLoss(int error);

 private:
  int fd_ = -1;
};

}  // namespace ups_host
