// A pseudo-terminal whose other side the test holds: a program is given
// path() as its port or as its standard output, and the test reads and
// writes what goes over the line.
#pragma once

#include <chrono>
#include <string>

class PseudoTerminal {
 public:
  // rows and columns give the terminal a window size (0: none is set).
  // Throws std::runtime_error when no pseudo-terminal can be had.
  explicit PseudoTerminal(unsigned short rows = 0, unsigned short columns = 0);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // A new window size, as a terminal's window is resized; the program on
  // it learns of it by SIGWINCH, which the test sends.
  void Resize(unsigned short rows, unsigned short columns);

  // The terminal's own path (/dev/pts/N).
  const std::string& path() const { return path_; }

  enum class Read { kData, kNothing, kClosed };
  // Waits up to `wait` for bytes and appends what came to `bytes`:
  // kData, kNothing when none came, kClosed when no program holds the
  // terminal's side (none opened it yet, or the last one closed it).
  Read ReadSome(std::string& bytes, std::chrono::milliseconds wait);
  // Writes all of `bytes`; false when the terminal did not take them.
  bool Write(const std::string& bytes);

 private:
  int master_ = -1;
  std::string path_;
};
