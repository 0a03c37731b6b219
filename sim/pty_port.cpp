#include "sim/pty_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PtyPort::~PtyPort() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

bool PtyPort::Open(std::string& error) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) {
    error = Failed("posix_openpt");
    return false;
  }
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    error = Failed("pseudo-terminal set-up");
    return false;
  }
  slave_path_ = name;
  if (::fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
    error = Failed("pseudo-terminal flags");
    return false;
  }
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    error = Failed(name);
    return false;
  }
  // Raw from the start, so nothing is echoed or translated before the host
  // sets the line up itself; the speed is what a real unit runs at.
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) {
    error = Failed("tcgetattr");
    return false;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&tio, B2400);
  ::cfsetospeed(&tio, B2400);
  if (::tcsetattr(slave_, TCSANOW, &tio) != 0) {
    error = Failed("tcsetattr");
    return false;
  }
  return true;
}
