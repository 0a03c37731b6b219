// When, after its inquiry, a unit's normal reply is whole: learned from the
// polls that watched replies come in, so that later polls can sleep through
// the reply on a clock and read it in one piece.
//
// Why a clock: a terminal wakes whoever waits on it at every byte it
// receives, whatever VMIN says (poll() only reports input once VMIN bytes
// are there, but the waiting thread is woken at each byte to look), so at
// 2400 bit/s a wait on the port costs some fifty wake-ups in the kernel per
// reply. A sleep on the stop signal alone costs one.
//
// A watched poll waits on the port for the reply's first byte and then
// sleeps until the rest of a normal reply is due at line speed (and a
// quarter byte time more); it is "clean" when the read after the one that
// began the reply, once that rest was due, completed it (an echo of the
// inquiry may come first). Three clean polls in a row whose rest was due
// within two byte times of each other give the unit's reply time, the
// latest of the three; the polls after them sleep that long after their
// inquiry and read the reply whole. A slept poll whose reply is not whole
// yet reads the rest as a watched poll does; after two such polls in a row
// the unit's time moves to the later of theirs, if that is no more than four
// byte times later (otherwise the unit goes back to watched polls). A slept
// poll without a record returns the unit to watched polls; so does a
// watched check poll (after 64 slept polls, then after twice as many each
// time, up to 1024) whose rest time is more than two byte times from the
// unit's.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace ups_host {

class ReplyTiming {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static constexpr std::size_t kLearnPolls = 3;
  static constexpr long kFirstCheck = 64;
  static constexpr long kLastCheck = 1024;

  // What one poll saw.
  struct Poll {
    bool slept = false;  // it slept before its first read
    bool record = false;
    int reads = 0;  // reads of the port that brought bytes, up to the record or in all
    // The read that began the record's line and left it open (0: none), when
    // the rest of a normal reply was then due after the inquiry, and whether
    // the read after it came once that rest was due (not cut short).
    int line_began = 0;
    std::optional<Duration> rest_due;
    bool next_read_on_time = false;
  };

  // How long the next poll sleeps after its inquiry before it reads, or none:
  // it watches the port for the first byte.
  std::optional<Duration> Sleep() const;

  // Counts `poll` in; `byte_time` is the line's time for one byte.
  void Observe(const Poll& poll, Duration byte_time);

  // Forgets what was learned: the next polls watch the port.
  void Forget();

 private:
  // The rest time of a poll whose reply began with one read and was whole at
  // the next, once that rest was due; none for any other poll.
  static std::optional<Duration> Measured(const Poll& poll);
  void Learn(Duration rest_due);

  Duration byte_time_{};
  std::optional<Duration> reply_in_;  // learned; with no sleep left, the next poll checks it
  Duration seen_[kLearnPolls]{};
  std::size_t seen_count_ = 0;
  long check_every_ = kFirstCheck;
  long sleeps_left_ = 0;
  int late_in_a_row_ = 0;
  std::optional<Duration> late_;  // the latest rest time of those late replies, if each had one
};

}  // namespace ups_host
