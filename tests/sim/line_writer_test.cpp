/*
 * Checks when a LineWriter releases its queued bytes, using a pipe for the line and times passed
 * in by hand, so nothing sleeps. Each test queues chunks, calls Pump with a chosen time and drains
 * the pipe to see what was sent by then. NextDue, WaitingForRoom and Idle show whether the writer
 * waits for time, for room or for nothing.
 */
#include "sim/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = LineWriter::Clock;

// The line is a pipe, and the clock is whatever the test says it is.
class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe without a reader raises SIGPIPE, which would end the test program;
    // ignored, it becomes a plain write error.
    std::signal(SIGPIPE, SIG_IGN);
    // Both ends are non-blocking: Drain stops when the pipe is empty, and a write to a full pipe
    // returns instead of hanging.
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
  }
  void TearDown() override {
    CloseReader();
    ::close(fds_[1]);
  }
  int line() const { return fds_[1]; }
  void CloseReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Marks the end as closed, so that TearDown does not close the same number again after a test
    // has done so.
    fds_[0] = -1;
  }
  std::string Drain() {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

  const Clock::time_point t0 = Clock::now();
  int fds_[2] = {-1, -1};
};

constexpr auto kByte = LineWriter::kByteTime2400;

TEST_F(Line, PacesOneByteEveryTenBitTimes) {
  LineWriter writer(kByte);
  writer.Enqueue({Chunk{"(230.1\r", {}}});
  writer.Pump(line(), t0);
  EXPECT_EQ(Drain(), "(");
  ASSERT_TRUE(writer.NextDue());
  EXPECT_EQ(*writer.NextDue(), t0 + kByte);

  writer.Pump(line(), t0 + kByte / 2);
  EXPECT_EQ(Drain(), "");
  // A late wake-up sends everything that has become due, no more.
  writer.Pump(line(), t0 + 4 * kByte + kByte / 2);
  // Bytes fall due at 1, 2, 3 and 4 byte times after t0, so 4.5 byte times cover these four and
  // not the fifth.
  EXPECT_EQ(Drain(), "230.");
  writer.Pump(line(), t0 + 100 * kByte);
  EXPECT_EQ(Drain(), "1\r");
  EXPECT_TRUE(writer.Idle());
  EXPECT_FALSE(writer.NextDue());
}

TEST_F(Line, ChunksWaitForTheLineAndTheirGap) {
  LineWriter writer(kByte);
  writer.Enqueue({Chunk{"ab", {}}, Chunk{"c", 10ms}});
  writer.Pump(line(), t0);
  writer.Pump(line(), t0 + kByte);
  EXPECT_EQ(Drain(), "ab");
  // "b" leaves the line at t0 + 2 bytes; the gap counts from there.
  ASSERT_TRUE(writer.NextDue());
  EXPECT_EQ(*writer.NextDue(), t0 + 2 * kByte + 10ms);
  writer.Pump(line(), t0 + 2 * kByte + 9ms);
  EXPECT_EQ(Drain(), "");
  writer.Pump(line(), t0 + 2 * kByte + 10ms);
  EXPECT_EQ(Drain(), "c");
}

TEST_F(Line, FastSendsChunksWholeButKeepsGaps) {
  // A byte time of zero turns pacing off; only the gaps between chunks still take time.
  LineWriter writer(0ns);
  writer.Enqueue({Chunk{"(230.1 229.8", {}}, Chunk{" 230.0\r", 5ms}});
  writer.Pump(line(), t0);
  EXPECT_EQ(Drain(), "(230.1 229.8");
  writer.Pump(line(), t0 + 4ms);
  EXPECT_EQ(Drain(), "");
  writer.Pump(line(), t0 + 5ms);
  EXPECT_EQ(Drain(), " 230.0\r");
}

TEST_F(Line, FullLineWaitsForRoomAndLosesNothing) {
  LineWriter writer(0ns);
  // 1,048,576 bytes, far more than the 65,536 a Linux pipe holds by default, so the first Pump
  // cannot finish.
  const std::string big(1 << 20, 'x');
  writer.Enqueue({Chunk{big, {}}, Chunk{"\r", {}}});
  writer.Pump(line(), t0);
  EXPECT_TRUE(writer.WaitingForRoom());
  // No moment in time would help here, so there is no due time to report.
  EXPECT_FALSE(writer.NextDue());
  std::string received;
  while (!writer.Idle()) {
    received += Drain();
    // Reports the room that Drain has just made. The time stays at t0, so only room can move the
    // queue forward.
    writer.Writable();
    writer.Pump(line(), t0);
  }
  received += Drain();
  EXPECT_EQ(received, big + "\r");
}

TEST_F(Line, NobodyListeningDropsTheQueue) {
  LineWriter writer(0ns);
  writer.Enqueue({Chunk{"lost\r", {}}, Chunk{"also lost\r", 1ms}});
  CloseReader();
  writer.Pump(line(), t0);
  EXPECT_TRUE(writer.Idle());
  // The loss covers what was queued at that moment; later chunks are accepted again.
  writer.Enqueue({Chunk{"next\r", {}}});
  EXPECT_FALSE(writer.Idle());
}

}  // namespace
