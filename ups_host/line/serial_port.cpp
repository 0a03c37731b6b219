#include "ups_host/line/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ups_host {
namespace {

bool SpeedFor(int baud_rate, speed_t& speed) {
  struct Row {
    int rate;
    speed_t speed;
  };
  static const Row kSpeeds[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                {9600, B9600},   {19200, B19200},  {38400, B38400},
                                {57600, B57600}, {115200, B115200}};
  for (const Row& row : kSpeeds) {
    if (row.rate == baud_rate) {
      speed = row.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

SerialPort::~SerialPort() { Close(); }

SerialPort::OpenResult SerialPort::Open(const std::string& path, int baud_rate, std::string& error,
                                        int& errno_value) {
  Close();
  errno_value = 0;
  speed_t speed;
  if (!SpeedFor(baud_rate, speed)) {
    error = "unsupported line speed " + std::to_string(baud_rate);
    return OpenResult::kFailed;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errno_value = errno;
    // A terminal in exclusive mode refuses every other open.
    if (errno == EBUSY) return OpenResult::kInUse;
    error = std::strerror(errno);
    return OpenResult::kFailed;
  }
  auto fail = [&](int code, std::string why) {
    errno_value = code;
    error = std::move(why);
    ::close(fd);
    return OpenResult::kFailed;
  };
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    return fail(errno, errno == ENOTTY ? "not a serial port" : std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      errno_value = EWOULDBLOCK;
      return OpenResult::kInUse;
    }
    return fail(errno, std::string("cannot lock: ") + std::strerror(errno));
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // VMIN 1 makes a read with nothing waiting fail with EAGAIN, so that a
  // read of 0 bytes means only one thing: the other end hung up. It also
  // makes poll() report a single byte, which the poll loop's watch of the
  // port between polls needs to see stray input.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail(errno, std::strerror(errno));
  }
  // Keeps out programs that open the port without asking for its lock. A
  // privileged one is let through by the terminal; the lock still tells it.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno, std::strerror(errno));
  fd_ = fd;
  return OpenResult::kOpened;
}

void SerialPort::Close() {
  if (fd_ >= 0) {
    // The exclusive mode belongs to the terminal, not to this descriptor: a
    // pseudo-terminal would keep it after the close and refuse the next open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  fd_ = -1;
}

int SerialPort::DropInput() {
  if (fd_ < 0) return EBADF;
  return ::tcflush(fd_, TCIFLUSH) == 0 ? 0 : errno;
}

int SerialPort::Write(const unsigned char* data, std::size_t length) {
  if (fd_ < 0) return EBADF;
  while (length > 0) {
    const ssize_t n = ::write(fd_, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

long SerialPort::Read(unsigned char* buffer, std::size_t size, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) {
      error = EIO;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = errno;
    return -1;
  }
}

bool SerialPort::IsLoss(int error) {
  return error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
}

}  // namespace ups_host
