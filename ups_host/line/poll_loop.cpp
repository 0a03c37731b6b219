#include "ups_host/line/poll_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ups_host/line/inquiry.h"

namespace ups_host {
namespace {

using Clock = std::chrono::steady_clock;

// A normal Q1 reply: the parenthesis, eight fields with their spaces, the
// carriage return.
constexpr std::size_t kNormalReply = 47;
// Past a normal reply's length a line is no reply the plug-in takes; it is
// read in steps of this many byte times until it ends or the timeout comes.
constexpr std::size_t kLongLineStep = 16;
// The host's own copy of a line needs no more than the receive buffer holds.
constexpr std::size_t kLineKept = QRXSPDevice::kRxBufferSize + 1;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Waits on `fds` for `until` at the latest (a minute at most, as the
// callers loop), to the microsecond: a sleep through a reply ends when the
// reply is due, not up to a millisecond later. A timer never fires early,
// so a wait never ends just short of its deadline and spins.
int WaitUntil(pollfd* fds, nfds_t count, Clock::time_point until) {
  auto left = until - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  if (left > std::chrono::minutes(1)) left = std::chrono::minutes(1);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return ::ppoll(fds, count, &timeout, nullptr);
}

// The reason the device gives for having no value right now.
std::string NoValueReason(const QRXSPDevice& device) {
  try {
    device.Get_Value(0, std::string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "value available";
}

// The identity inquiries and the commands wait no longer than this for an
// answer, whatever --timeout says: a unit answers I in a fifth of a second.
constexpr double kMostAskWait = 1.0;
// A command has no answer; this long the line is watched for one all the
// same (a refusal), before polling goes on.
constexpr double kCommandWait = 0.3;
// A battery test's start (or its cancel's end) must show in the flags of
// one of the next this many polls, or the command is said not confirmed;
// a run whose polls are done goes on until then.
constexpr long long kConfirmPolls = 3;

// Ten bit times a byte at 8N1.
Clock::duration ByteTime(int baud_rate) {
  return Seconds(10.0 / (baud_rate > 0 ? baud_rate : 2400));
}

}  // namespace

bool RunControl::Fail(const std::string& cause) {
  bool expected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.compare_exchange_strong(expected, true)) return false;
    failure_ = cause;
  }
  stop_.Raise();
  return true;
}

std::string RunControl::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void PollLoop::AskIdentity(double timeout_s) {
  identity_ = UnitIdentity();
  const std::chrono::duration<double> wait(std::min(timeout_s, kMostAskWait));
  const LineAnswer info = AskUnit(port_, control_.stop().fd(), "I\r", wait);
  if (info.stopped) return;
  if (!info.completed || !ReadInfoReply(info.line, identity_)) {
    identity_.info_reply = info.line;
    if (!info.completed) identity_.info_note = NoAnswerWords(info);
  }
  const LineAnswer ratings = AskUnit(port_, control_.stop().fd(), "F\r", wait);
  if (ratings.stopped) return;
  if (!ratings.completed || !ReadRatingReply(ratings.line, identity_)) {
    identity_.ratings_reply = ratings.line;
    if (!ratings.completed) identity_.ratings_note = NoAnswerWords(ratings);
  }
  Tell(IdentityEvent(identity_));
}

PollLoop::~PollLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PollLoop::Queue(const UnitCommand& command) {
  if (commands_.Push(command) != CommandQueue::Taken::kQueued) return;
  const std::uint64_t one = 1;
  // Should it fail, the command still goes after the poll under way.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int PollLoop::MakeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void PollLoop::SendWaiting() {
  if (sent_since_poll_) return;
  const std::optional<UnitCommand> command = commands_.Pop();
  TellQueue(false);
  if (!command) return;
  sent_since_poll_ = true;
  SendCommand(*command);
}

void PollLoop::TellQueue(bool ending) {
  std::string words = commands_.Notice();
  if (ending) {
    const std::deque<UnitCommand> left = commands_.TakeAll();
    std::string which;
    for (const UnitCommand& command : left)
      which += (which.empty() ? "" : ", ") + CommandText(command);
    if (!left.empty()) {
      words += (words.empty() ? "" : "; ") + std::to_string(left.size()) +
               (left.size() == 1 ? " command" : " commands") + " not sent, the run ended (" +
               which + ")";
    }
  }
  if (words.empty()) return;
  HostEvent event;
  event.name = "commands dropped";
  event.message = "commands: " + words;
  Tell(event);
}

void PollLoop::SendCommand(const UnitCommand& command) {
  const std::string bytes = CommandBytes(command);
  const std::string shown = EscapeBytes(bytes.substr(0, bytes.size() - 1));
  HostEvent event;
  event.name = "command";
  event.members =
      ",\"command\":" + JsonString(shown) + ",\"words\":" + JsonString(CommandWords(command));
  if (!port_.IsOpen()) {
    event.message =
        "command " + shown + " (" + CommandWords(command) + ") not sent: the port is gone";
    event.members += ",\"sent\":false,\"answer\":null";
    Tell(event);
    return;
  }
  const LineAnswer answer =
      AskUnit(port_, StopFd(), bytes, std::chrono::duration<double>(command_wait_s_));
  if (answer.port_error != 0) {
    event.message =
        "command " + shown + " (" + CommandWords(command) + ") not sent: " + NoAnswerWords(answer);
    event.members += ",\"sent\":false,\"answer\":null";
  } else if (answer.line.empty()) {
    event.message = "command " + shown + " sent (" + CommandWords(command) +
                    "), no answer; the flags of the next replies show what the unit does";
    event.members += ",\"sent\":true,\"answer\":null";
  } else {
    event.message = "command " + shown + " sent (" + CommandWords(command) +
                    "), the unit answered \"" + EscapeBytes(answer.line) + "\"";
    event.members += ",\"sent\":true,\"answer\":" + JsonString(EscapeBytes(answer.line));
  }
  if (answer.port_error == 0) {
    // What the flags can confirm: a test coming up, a test under way ending.
    const bool running = state_ && state_->test_in_progress;
    const std::optional<TestKind> test = TestKindOf(command);
    if (test) {
      event.test_kind = TestKindName(*test);
      if (running) {
        event.message += "; a test was under way, so the flags cannot show whether it took it";
      } else {
        asked_test_ = test;
        awaiting_ = Awaiting{command, polls_ + kConfirmPolls};
      }
    } else if (command.kind == UnitCommand::Kind::kCancelTest) {
      if (running) {
        cancel_asked_ = true;
        awaiting_ = Awaiting{command, polls_ + kConfirmPolls};
      } else {
        asked_test_.reset();
        event.message += "; no test was under way";
      }
    }
  }
  Tell(event);
}

void PollLoop::FollowState(const Reading& reading) {
  // Flags come only from a reply in the Q1 form; without them nothing changes.
  if (!reading.status) return;
  const StatusBits& bits = *reading.status;
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  test_watch_.Observe(seconds, bits,
                      reading.IsSuspect("battery_voltage") ? NAN : reading.values.battery_voltage);
  for (StateChange& change : StatusChanges(state_, bits)) {
    if (change.flag != "test_in_progress") {
      StateEvent(change);
      continue;
    }
    HostEvent event;
    if (change.set) {
      // A test this run asked for, or one it did not: under way at its
      // first reply, or started on the unit itself.
      running_kind_ = asked_test_ ? TestKindName(*asked_test_) : TestKindName(TestKind{});
      if (!state_ && !asked_test_) {
        change.name = "test in progress at start";
        change.message =
            "battery test in progress at start (the run's first reply shows the test flag; "
            "kind unknown)";
      } else {
        change.message = "battery test started: " +
                         (asked_test_ ? running_kind_
                                      : std::string("kind unknown, no command of this run "
                                                    "asked for one")) +
                         " (test in progress)";
      }
      asked_test_.reset();
      if (awaiting_ && TestKindOf(awaiting_->command)) awaiting_.reset();
      event.test_outcome = "";
    } else {
      // The test's end tells what the flags and readings showed of it.
      const BatteryTestOutcome& o = test_watch_.outcome();
      event.test_outcome = cancel_asked_            ? "cancelled"
                           : o.ended_on_battery_low ? "ended on battery low"
                                                    : "ended";
      if (cancel_asked_) {
        change.message = "battery test cancelled (test flag cleared after the cancel command)";
      }
      if (o.ended) {
        change.message += TestOutcomeWords(o);
        change.members = TestOutcomeMembers(o);
      }
      if (awaiting_ && awaiting_->command.kind == UnitCommand::Kind::kCancelTest) {
        awaiting_.reset();
      }
      cancel_asked_ = false;
    }
    if (running_kind_.empty()) running_kind_ = TestKindName(TestKind{});
    event.test_kind = running_kind_;
    change.members += ",\"test_kind\":" + JsonString(running_kind_);
    if (!change.set) {
      change.members += ",\"outcome\":" + JsonString(event.test_outcome);
      running_kind_.clear();
    }
    event.name = change.name;
    event.message = change.message;
    event.members = ",\"flag\":" + JsonString(change.flag) +
                    ",\"set\":" + (change.set ? "true" : "false") + change.members;
    Tell(event);
  }
  state_ = bits;
}

void PollLoop::CheckConfirmation() {
  if (!awaiting_ || polls_ < awaiting_->by_poll) return;
  const UnitCommand command = awaiting_->command;
  awaiting_.reset();
  ++unconfirmed_;
  const bool test = TestKindOf(command).has_value();
  if (test) asked_test_.reset();
  if (!test) cancel_asked_ = false;
  HostEvent event;
  event.name = "command not confirmed";
  const std::string shown =
      EscapeBytes(CommandBytes(command).substr(0, CommandBytes(command).size() - 1));
  event.message = "command " + shown + " (" + CommandWords(command) +
                  ") not confirmed by the unit: " +
                  (test ? "no reply of the " + std::to_string(kConfirmPolls) +
                              " polls after it showed the test flag"
                        : "the test flag stayed set in the " + std::to_string(kConfirmPolls) +
                              " polls after it");
  event.members = ",\"command\":" + JsonString(shown) +
                  ",\"words\":" + JsonString(CommandWords(command)) +
                  ",\"polls\":" + std::to_string(kConfirmPolls);
  if (const std::optional<TestKind> kind = TestKindOf(command))
    event.test_kind = TestKindName(*kind);
  Tell(event);
}

void PollLoop::Tell(const HostEvent& event) {
  // Kept as it is printed: escaped (ShownText), whatever it quotes.
  if (event_store_ && !event_store_(event.name, ShownText(event.message), event.test_kind)) return;
  output_.Event(DataId(), event);
}

void PollLoop::StateEvent(const StateChange& change) {
  HostEvent event;
  event.name = change.name;
  event.message = change.message;
  event.members = ",\"flag\":" + JsonString(change.flag) +
                  ",\"set\":" + (change.set ? "true" : "false") + change.members;
  Tell(event);
}

void PollLoop::RestoreCache(const StoredRecord& cached) {
  backend_.BeginPoll(nullptr, nullptr);
  const std::string image(cached.record.begin(), cached.record.end());
  backend_.SetRestoring(&cached);
  const int taken = device_.LoadFromCache(image);
  backend_.SetRestoring(nullptr);
  PollRound round = backend_.TakeRound();
  if (taken == 1 && round.published && round.store_error.empty()) {
    HostEvent event;
    event.name = "cache restored";
    event.message =
        "cache restored: the record stored at " + cached.time + " is published again, as of now";
    event.members = ",\"cached_time\":" + JsonString(JsonTimeOfText(cached.time));
    Tell(event);
  } else if (taken != 1) {
    HostEvent event;
    event.name = "cache refused";
    event.message = "cache refused: the device did not take the cached record of " +
                    std::to_string(cached.record.size()) + " bytes";
    event.members = ",\"cached_time\":" + JsonString(JsonTimeOfText(cached.time)) +
                    ",\"bytes\":" + std::to_string(cached.record.size());
    Tell(event);
  }
  PrintRound(std::move(round), false);
}

// Between polls the loop also watches the port: input that comes then is
// no reply to anything and is read and dropped at once, so that a port seen
// quiet up to the inquiry needs no flush of stale input before it.
bool PollLoop::Idle(Clock::time_point until) {
  bool watch_port = port_.IsOpen();
  for (;;) {
    const bool last = Clock::now() >= until;
    // A descriptor below 0 is not watched.
    pollfd fds[3] = {
        {StopFd(), POLLIN, 0}, {watch_port ? port_.fd() : -1, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = WaitUntil(fds, 3, until);
    if (n > 0 && fds[0].revents != 0) return false;
    // A command queued while the loop waits is sent at once, unless one
    // went since the last poll: then it waits for the next pause.
    if (n > 0 && fds[2].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof count);
      SendWaiting();
      watch_port = port_.IsOpen();
      continue;
    }
    if (n > 0 && watch_port && fds[1].revents != 0) {
      unsigned char stale[256];
      int error = 0;
      // A port that hung up is left to the poll to find out about.
      if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
          port_.Read(stale, sizeof stale, error) < 0) {
        watch_port = false;
      }
      if (last) return true;
      continue;
    }
    if (last || (n == 0 && Clock::now() >= until)) {
      // Seen quiet by this very wait: nothing stale can be waiting.
      if (watch_port && n == 0) backend_.PortSeenQuiet();
      return true;
    }
  }
}

void PollLoop::Run(const PollSchedule& schedule) {
  command_wait_s_ = std::min({kCommandWait, schedule.timeout_s, schedule.interval_s / 4});
  // However the loop ends, what still waited is told.
  struct Leftovers {
    PollLoop& loop;
    ~Leftovers() { loop.TellQueue(true); }
  } leftovers{*this};
  auto next = Clock::now();
  // The polls asked for, and then (bounded) the ones a test command sent
  // waits for its confirmation in.
  while (schedule.polls < 0 || polls_ < schedule.polls || awaiting_) {
    if (schedule.polls >= 0 && polls_ >= schedule.polls && !extension_told_) {
      extension_told_ = true;
      HostEvent event;
      event.name = "waiting for confirmation";
      event.message = "polls done; polling on, " + std::to_string(awaiting_->by_poll - polls_) +
                      " more at most, until the unit's flags confirm the " +
                      CommandWords(awaiting_->command);
      event.members = ",\"polls\":" + std::to_string(awaiting_->by_poll - polls_);
      Tell(event);
    }
    if (control_.failed() || !Idle(next)) break;
    const Next step = PollStep(schedule, next);
    if (step == Next::kWatcherEnded) return;
    if (step == Next::kEnded) break;
  }
  if (ended_ && ended_()) ClosingPolls(schedule);
}

void PollLoop::ClosingPolls(const PollSchedule& schedule) {
  closing_ = true;
  stops_before_closing_ = control_.stop().count();
  const auto another_stop = [this] { return control_.stop().count() > stops_before_closing_; };
  // What the hook queued goes first.
  sent_since_poll_ = false;
  SendWaiting();
  PollSchedule closing = schedule;
  closing.interval_s = std::min(schedule.interval_s, 1.0);
  auto next = Clock::now() + Seconds(closing.interval_s);
  for (int i = 0; i < kClosingPolls && !another_stop(); ++i) {
    if (!Idle(next) || another_stop()) break;
    if (PollStep(closing, next) != Next::kGoOn) break;
  }
  closing_ = false;
}

// One scheduled poll, what the watcher makes of it and the command that
// waits after it; `next` becomes the time of the poll after it.
PollLoop::Next PollLoop::PollStep(const PollSchedule& schedule, Clock::time_point& next) {
  sent_since_poll_ = false;
  // A poll that overran its interval is followed at once, not in a burst.
  // The polls keep to one grid of the interval on the steady clock, the
  // same for every unit of the process: units polled at the same moment
  // answer together, and their records go in one transaction. (A poll
  // begun late keeps at least half an interval to the next.)
  const auto begun = Clock::now();
  next = begun + Seconds(schedule.interval_s);
  if (const Clock::duration step = Seconds(schedule.interval_s); step.count() > 0) {
    next -= next.time_since_epoch() % step;
    if (next - begun < step / 2) next += step;
  }
  // Every scheduled poll counts, answered or not, port there or not, so
  // that --polls bounds the run however the line behaves.
  ++polls_;
  std::string why;
  line_reading_.reset();
  if (!port_.IsOpen() && !Reopen(why)) {
    exchange_.Clear();
    NoRecordLine(NoRecordCause::kPortLost, schedule.timeout_s, why);
    if (output_.broken()) control_.Stop();
    CheckConfirmation();
    PollSeen seen;
    seen.port_lost = true;
    if (watch_ && !watch_(seen)) return Next::kWatcherEnded;
    return Next::kGoOn;
  }
  const Outcome outcome = PollOnce(schedule.timeout_s);
  if (outcome == Outcome::kStopped || outcome == Outcome::kFailed) return Next::kEnded;
  CheckConfirmation();
  if (watch_) {
    PollSeen seen;
    seen.port_lost = outcome == Outcome::kPortLost;
    if (line_reading_) seen.reading = &*line_reading_;
    if (!watch_(seen)) {
      // What the watcher queued last still goes out.
      SendWaiting();
      return Next::kWatcherEnded;
    }
  }
  if (outcome == Outcome::kRecord && ++line_records_ == 1) {
    for (const UnitCommand& command : after_first_record_) Queue(command);
  }
  if (output_.broken()) {
    control_.Stop();
    return Next::kEnded;
  }
  // Between polls, never inside one: the next poll's flush drops whatever
  // a command's answer left on the line.
  SendWaiting();
  return Next::kGoOn;
}

PollLoop::Outcome PollLoop::PollOnce(double timeout_s) {
  exchange_.Clear();
  line_.clear();
  sent_at_ = Clock::now();
  backend_.BeginPoll(&exchange_.sent, &sent_at_);
  device_.RefreshStatus();
  if (backend_.port_error() != 0) return PortLost(backend_.port_error());

  const auto deadline = sent_at_ + Seconds(timeout_s);
  const Clock::duration byte_time = ByteTime(device_.baud_rate_);
  unsigned char chunk[QRXSPDevice::kRxBufferSize];
  // The next wait: on the port for its next byte, or, while a line is
  // open, on the stop signal alone until `until`, when the rest of a normal
  // reply is due at line speed (a terminal wakes whoever waits on it at
  // every byte it receives, whatever VMIN says: some fifty wake-ups a reply
  // at 2400 bit/s, where a sleep costs one).
  bool watch_port = true;
  auto until = deadline;
  // When a normal reply begun with this exchange would be whole. Once a
  // line came that the device did not take and nothing more is held, the
  // line staying quiet a byte time past it ends the poll: a refusal (NAK)
  // or a short line with no reply after it does not wait for the timeout.
  // An echo of the inquiry does: the unit's reply comes after it, as late
  // as the unit is slow.
  std::optional<Clock::time_point> reply_in;
  const auto quiet_end = [&](Clock::time_point now) {
    if (!exchange_.completed_line || !line_.empty() || !reply_in) return deadline;
    if (EchoesInquiry(exchange_.last_line, exchange_.sent)) return deadline;
    return std::min(std::max(*reply_in, now) + byte_time, deadline);
  };
  for (;;) {
    short port_events = 0;
    const auto wait_end = std::min(until, deadline);
    if (watch_port) {
      pollfd fds[2] = {{port_.fd(), POLLIN, 0}, {StopFd(), POLLIN, 0}};
      const int n = WaitUntil(fds, 2, wait_end);
      if (n < 0 && errno != EINTR)
        throw std::runtime_error(std::string("ppoll: ") + strerror(errno));
      if (n > 0 && (fds[1].revents & POLLIN) != 0) return Outcome::kStopped;
      if (n > 0 && (fds[0].revents & POLLNVAL) != 0) return PortLost(EBADF);
      if (n <= 0) {
        if (Clock::now() >= wait_end) break;
        continue;
      }
      port_events = fds[0].revents;
    } else {
      pollfd stop{StopFd(), POLLIN, 0};
      if (WaitUntil(&stop, 1, wait_end) > 0) return Outcome::kStopped;
    }

    int error = 0;
    const long got = port_.Read(chunk, sizeof chunk, error);
    if (got < 0) return PortLost(error);
    if (got == 0) {
      if ((port_events & (POLLHUP | POLLERR)) != 0) return PortLost(EIO);
      // The line went quiet: wake again on its next byte.
      watch_port = true;
      const auto now = Clock::now();
      until = quiet_end(now);
      if (now >= deadline) break;
      continue;
    }
    auto now = Clock::now();
    if (!reply_in) {  // the first read that brought bytes
      const auto held = std::min(static_cast<std::size_t>(got), kNormalReply);
      reply_in = now + byte_time * static_cast<int>(kNormalReply - held);
    }
    const Outcome fed = Feed(chunk, static_cast<std::size_t>(got));
    if (fed != Outcome::kNoRecord) return fed;

    now = Clock::now();
    watch_port = line_.empty();
    if (!watch_port) {
      const std::size_t held = line_.size();
      // A quarter byte time more, so that a carriage return just behind its
      // time at line speed is read with the rest rather than after one
      // more wait.
      until = held < kNormalReply
                  ? now + byte_time * static_cast<int>(kNormalReply - held) + byte_time / 4
                  : now + byte_time * static_cast<int>(kLongLineStep);
    } else {
      until = quiet_end(now);
    }
    if (now >= deadline) break;
  }

  // Whatever half reply is held must not be glued to the next one.
  device_.Reset();
  NoRecordCause cause = NoRecordCause::kSilent;
  if (exchange_.completed_line) {
    cause = NoRecordCause::kRejected;
  } else if (exchange_.bytes > 0) {
    cause = NoRecordCause::kPartial;
  }
  NoRecordLine(cause, timeout_s);
  return Outcome::kNoRecord;
}

// Hands the bytes to the device one line at a time: each piece ends at a
// carriage return or at the end of what was read, so a line is never cut
// short by the one before it in the same read (an echo, then the reply).
PollLoop::Outcome PollLoop::Feed(const unsigned char* data, std::size_t length) {
  if (output_.raw()) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent_at_).count();
    exchange_.chunks.push_back({ms, std::string(reinterpret_cast<const char*>(data), length)});
  }
  std::size_t offset = 0;
  while (offset < length) {
    const unsigned char* piece = data + offset;
    const auto* cr = static_cast<const unsigned char*>(std::memchr(piece, '\r', length - offset));
    const std::size_t size =
        cr != nullptr ? static_cast<std::size_t>(cr - piece) + 1 : length - offset;
    offset += size;

    // The host's own receive buffer: the device drops a piece that would
    // take it past its size.
    const auto held = static_cast<std::size_t>(std::max<std::int32_t>(device_.rx_length_, 0));
    if (held + size > QRXSPDevice::kRxBufferSize) exchange_.overflow = true;
    const char* text = reinterpret_cast<const char*>(piece);
    exchange_.bytes += size;
    if (exchange_.seen.size() < LineExchange::kSeenKept) {
      exchange_.seen.append(text, std::min(size, LineExchange::kSeenKept - exchange_.seen.size()));
    }
    if (line_.size() < kLineKept) line_.append(text, std::min(size, kLineKept - line_.size()));
    if (cr != nullptr) {
      exchange_.completed_line = true;
      exchange_.last_line.swap(line_);
      line_.clear();
    }

    device_.process(const_cast<unsigned char*>(piece), static_cast<unsigned int>(size));
    const PollRound& round = backend_.round();
    if (round.published || !round.store_error.empty()) {
      // The exchange ends with its record; what follows it in this read
      // belongs to no poll and is dropped with the next inquiry.
      return PrintRound(backend_.TakeRound(), true) ? Outcome::kRecord : Outcome::kFailed;
    }
  }
  return Outcome::kNoRecord;
}

bool PollLoop::PrintRound(PollRound round, bool from_line) {
  if (!round.store_error.empty()) {
    // Nothing of this round is printed: it is not stored.
    if (control_.Fail(round.store_error)) {
      HostEvent event;
      event.name = "store failed";
      event.message = "store failed: " + round.store_error + "; the run ends";
      event.members = ",\"cause\":" + JsonString(round.store_error);
      Tell(event);
    }
    return false;
  }
  if (!round.published) return true;
  if (from_line) TellPortBack();
  output_.Record(DataId(), round.reading, from_line ? &exchange_ : nullptr, round.stored);
  if (from_line) {
    last_line_record_ = Clock::now();
    if (round.type_code == kRecordTypeCode) {
      FollowState(round.reading);
      line_reading_ = round.reading;
    }
  }
  for (const LimitEvent& limit : round.events) {
    HostEvent event;
    event.name = limit.name;
    event.message = limit.message;
    event.members = limit.members;
    Tell(event);
  }
  if (round.pruned > 0) {
    HostEvent event;
    event.name = "history pruned";
    event.message = "history pruned: " + std::to_string(round.pruned) +
                    (round.pruned == 1 ? " old row" : " old rows") + " removed";
    event.members = ",\"rows\":" + std::to_string(round.pruned);
    Tell(event);
  }
  return true;
}

bool PollLoop::Reopen(std::string& why) {
  int code = 0;
  switch (port_.Open(path_, device_.baud_rate_, why, code)) {
    case SerialPort::OpenResult::kOpened:
      lock_reported_ = false;
      return true;
    case SerialPort::OpenResult::kInUse:
      why = "another program holds it";
      if (!lock_reported_) {
        HostEvent event;
        event.name = "lock refused";
        event.message = "port " + path_ +
                        " is in use by another program; not polling it, trying again every "
                        "interval";
        Tell(event);
        lock_reported_ = true;
      }
      return false;
    case SerialPort::OpenResult::kFailed:
      break;
  }
  return false;
}

PollLoop::Outcome PollLoop::PortLost(int error) {
  port_.Close();
  // The device that comes back on this path may answer differently.
  device_.Reset();
  if (!loss_reported_) {
    HostEvent event;
    event.name = "port lost";
    event.message =
        "port " + path_ + " lost (" + std::strerror(error) + "), reopening it every interval";
    event.members = ",\"error\":" + JsonString(std::strerror(error));
    Tell(event);
    loss_reported_ = true;
  }
  NoRecordLine(NoRecordCause::kPortLost, 0, std::strerror(error));
  return Outcome::kPortLost;
}

// Told only once an exchange went through, so a device node that opens but
// fails at once does not flap between lost and back; and before the line of
// that exchange, which is the first of the port's return.
void PollLoop::TellPortBack() {
  if (!loss_reported_) return;
  HostEvent event;
  event.name = "port back";
  event.message = "port " + path_ + " is back, polling resumes";
  Tell(event);
  loss_reported_ = false;
}

void PollLoop::NoRecordLine(NoRecordCause cause, double timeout_s, const std::string& port_error) {
  if (cause != NoRecordCause::kPortLost) TellPortBack();
  NoRecord what;
  what.cause = cause;
  what.timeout_s = timeout_s;
  what.reason = NoValueReason(device_);
  what.port_error = port_error;
  if (last_line_record_) {
    what.last_record_age_s =
        std::chrono::duration<double>(Clock::now() - *last_line_record_).count();
  }
  if (event_store_ && !event_store_("no record", NoRecordCauseName(cause), "")) return;
  output_.NoRecordLine(DataId(), what, &exchange_);
}

}  // namespace ups_host
