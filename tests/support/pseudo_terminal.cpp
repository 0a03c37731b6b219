/*
 * Opens the master side of a pseudo-terminal and passes raw bytes over it. The constructor leaves
 * a descriptor and the slave's path, which the other methods and the destructor rely on.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

PseudoTerminal::PseudoTerminal(unsigned short rows, unsigned short columns) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here.
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error("no pseudo-terminal");
  }
  if (rows != 0 || columns != 0) Resize(rows, columns);
  path_ = ::ptsname(master_);
}

void PseudoTerminal::Resize(unsigned short rows, unsigned short columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

PseudoTerminal::~PseudoTerminal() { ::close(master_); }

PseudoTerminal::Read PseudoTerminal::ReadSome(std::string& bytes, std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Read::kNothing;
  char chunk[4096];
  const ssize_t n = ::read(master_, chunk, sizeof chunk);
  // On Linux, reading the master fails once nobody holds the slave open, so an error counts as
  // closed just as end of file does.
  if (n <= 0) return Read::kClosed;
  bytes.append(chunk, static_cast<std::size_t>(n));
  return Read::kData;
}

bool PseudoTerminal::Write(const std::string& bytes) {
  return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}
