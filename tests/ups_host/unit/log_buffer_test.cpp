// The log behind the plug-in's std::cout: to a file, lines are gathered and
// written whole, at most a few seconds late; to a terminal, at every flush.
#include "ups_host/unit/log_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ups_host::LogBuffer;

// The buffer asks FakeNow for the time, a plain function with nothing to keep state in, so the
// time lives in this global. It moves only when a test adds to it, which makes ages exact without
// sleeping.
LogBuffer::Clock::time_point g_now;
LogBuffer::Clock::time_point FakeNow() { return g_now; }

// An unnamed file: Drain returns what was written to it since the last call.
class LogFile {
 public:
  // O_TMPFILE takes a folder and opens a file without a name in it, so nothing has to be removed:
  // the file ends with its descriptor.
  LogFile() : fd_(::open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR, 0600)) {
    EXPECT_GE(fd_, 0);
  }
  ~LogFile() { ::close(fd_); }
  int write_end() const { return fd_; }
  std::string Drain() {
    std::string out;
    char chunk[65536];
    // pread reads at read_ and leaves the descriptor's own offset alone. Writes through
    // write_end() share that offset, so a plain read would start where the last write ended and
    // find nothing.
    for (ssize_t n; (n = ::pread(fd_, chunk, sizeof chunk, read_)) > 0; read_ += n) {
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  off_t read_ = 0;
};

class GatheredLog : public ::testing::Test {
 protected:
  GatheredLog() : buffer_(log_.write_end(), true), out_(&buffer_) {
    // Each test starts from the same hour, whatever the one before it added to g_now.
    g_now = LogBuffer::Clock::time_point{} + std::chrono::hours(1);
    buffer_.SetClock(&FakeNow);
  }
  void Line(const std::string& text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
  }

  // The order matters: log_ opens the descriptor before buffer_ is given it, and out_ and buffer_
  // are destroyed before log_ closes it.
  LogFile log_;
  LogBuffer buffer_;
  std::ostream out_;
};

TEST_F(GatheredLog, HoldsFlushedLinesUntilTheOldestIsOldEnough) {
  Line("rvSize is 0\n");
  g_now += LogBuffer::kMaxAge - std::chrono::milliseconds(1);
  Line("rvSize is 1\n");
  EXPECT_EQ(log_.Drain(), "");
  // The first line is now exactly kMaxAge old, so the next flush writes all that is held, the line
  // just added included.
  g_now += std::chrono::milliseconds(1);
  Line("rvSize is 2\n");
  EXPECT_EQ(log_.Drain(), "rvSize is 0\nrvSize is 1\nrvSize is 2\n");
  // The age counts from the first line held after a write, not from the start.
  g_now += LogBuffer::kMaxAge - std::chrono::milliseconds(1);
  Line("rvSize is 3\n");
  EXPECT_EQ(log_.Drain(), "");
}

TEST_F(GatheredLog, WritesAFullBlockAtOnceAndTheRestAtFlush) {
  const std::string line(100, 'x');
  std::size_t written = 0;
  // Ends with the first line that brings the total to kBlock or past it. Drain must then return
  // all of it, so the last line is not cut at the block's edge.
  while (written < LogBuffer::kBlock) {
    Line(line + "\n");
    written += line.size() + 1;
  }
  EXPECT_EQ(log_.Drain().size(), written);
  // The clock stands still and the block is nearly empty, so neither age nor size forces a write;
  // only Flush does.
  Line("last\n");
  EXPECT_EQ(log_.Drain(), "");
  buffer_.Flush();
  EXPECT_EQ(log_.Drain(), "last\n");
}

TEST_F(GatheredLog, LinesOfManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      // 307 characters before the newline: "unit " is 5, the digit and the space are 2, the
      // letters 300. Each thread has a letter of its own, 'a' to 'h'.
      const std::string line = "unit " + std::to_string(t) + " " + std::string(300, 'a' + t) + "\n";
      for (int i = 0; i < 200; ++i) Line(line);
    });
  }
  for (auto& thread : threads) thread.join();
  buffer_.Flush();
  const std::string all = log_.Drain();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    ASSERT_EQ(line.size(), 307u) << line.substr(0, 40);
    // The letters start at index 7 and must all equal the first; a piece of another thread's line
    // would bring in a different one.
    EXPECT_EQ(line.find_first_not_of(line[7], 7), std::string::npos) << line.substr(0, 40);
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

TEST(TerminalLog, WritesEveryFlushAtOnce) {
  LogFile log;
  LogBuffer buffer(log.write_end(), false);
  std::ostream out(&buffer);
  out << "InitSetting 9 b_mode_:3\n" << std::flush;
  EXPECT_EQ(log.Drain(), "InitSetting 9 b_mode_:3\n");
}

}  // namespace
