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
  const LineAnswer info = AskUnit(port_, control_.stop(), "I\r", wait);
  if (info.stopped) return;
  if (!info.completed || !ReadInfoReply(info.line, identity_)) {
    identity_.info_reply = info.line;
    if (!info.completed) identity_.info_note = NoAnswerWords(info);
  }
  const LineAnswer ratings = AskUnit(port_, control_.stop(), "F\r", wait);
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
  std::lock_guard<std::mutex> lock(commands_mutex_);
  commands_.push_back(command);
  const std::uint64_t one = 1;
  // Should it fail, the command still goes after the poll under way.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int PollLoop::MakeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void PollLoop::SendCommands(double timeout_s) {
  for (;;) {
    UnitCommand command;
    {
      std::lock_guard<std::mutex> lock(commands_mutex_);
      if (commands_.empty()) return;
      command = commands_.front();
      commands_.pop_front();
    }
    SendCommand(command, timeout_s);
  }
}

void PollLoop::SendCommand(const UnitCommand& command, double timeout_s) {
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
      AskUnit(port_, control_.stop(), bytes,
              std::chrono::duration<double>(std::min(timeout_s, kCommandWait)));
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
    // The test's end tells what the flags and readings showed of it.
    if (change.flag == "test_in_progress" && !change.set && test_watch_.outcome().ended) {
      const BatteryTestOutcome& o = test_watch_.outcome();
      change.message += TestOutcomeWords(o);
      change.members = TestOutcomeMembers(o);
    }
    StateEvent(change);
  }
  state_ = bits;
}

void PollLoop::Tell(const HostEvent& event) {
  if (event_store_ && !event_store_(event.name, event.message)) return;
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
    pollfd fds[3] = {{control_.stop().fd(), POLLIN, 0},
                     {watch_port ? port_.fd() : -1, POLLIN, 0},
                     {wake_fd_, POLLIN, 0}};
    const int n = WaitUntil(fds, 3, until);
    if (n > 0 && fds[0].revents != 0) return false;
    // A command queued while the loop waits is sent at once.
    if (n > 0 && fds[2].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof count);
      SendCommands(timeout_s_);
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
  timeout_s_ = schedule.timeout_s;
  auto next = Clock::now();
  while (schedule.polls < 0 || polls_ < schedule.polls) {
    if (control_.failed() || !Idle(next)) return;
    // A poll that overran its interval is followed at once, not in a burst.
    next = Clock::now() + Seconds(schedule.interval_s);
    // Every scheduled poll counts, answered or not, port there or not, so
    // that --polls bounds the run however the line behaves.
    ++polls_;
    std::string why;
    line_reading_.reset();
    if (!port_.IsOpen() && !Reopen(why)) {
      exchange_.Clear();
      NoRecordLine(NoRecordCause::kPortLost, schedule.timeout_s, why);
      if (output_.broken()) control_.Stop();
      PollSeen seen;
      seen.port_lost = true;
      if (watch_ && !watch_(seen)) return;
      continue;
    }
    const Outcome outcome = PollOnce(schedule.timeout_s);
    if (outcome == Outcome::kStopped || outcome == Outcome::kFailed) return;
    if (watch_) {
      PollSeen seen;
      seen.port_lost = outcome == Outcome::kPortLost;
      if (line_reading_) seen.reading = &*line_reading_;
      if (!watch_(seen)) {
        // What the watcher queued last still goes out.
        SendCommands(schedule.timeout_s);
        return;
      }
    }
    if (outcome == Outcome::kRecord && ++line_records_ == 1) {
      for (const UnitCommand& command : after_first_record_) Queue(command);
    }
    if (output_.broken()) {
      control_.Stop();
      return;
    }
    // Between polls, never inside one: the next poll's flush drops whatever
    // a command's answer left on the line.
    SendCommands(schedule.timeout_s);
  }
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
  const std::optional<Clock::duration> sleep = timing_.Sleep();
  ReplyTiming::Poll seen;
  seen.slept = sleep.has_value();
  unsigned char chunk[QRXSPDevice::kRxBufferSize];
  // The next wait: on the port for its next byte, or, while a line is
  // open (or a normal reply is due), on the stop signal alone until `until`.
  bool watch_port = !sleep;
  auto until = sleep ? sent_at_ + *sleep : deadline;
  // When a normal reply begun with this exchange would be whole. Once a
  // line came that the device did not take and nothing more is held, the
  // line staying quiet a byte time past it ends the poll: a refusal (NAK)
  // or a short line with no reply after it does not wait for the timeout.
  // An echo of the inquiry does: the unit's reply comes after it, as late
  // as the unit is slow.
  std::optional<Clock::time_point> reply_in;
  if (sleep) reply_in = until;
  const auto quiet_end = [&](Clock::time_point now) {
    if (!exchange_.completed_line || !line_.empty() || !reply_in) return deadline;
    if (EchoesInquiry(exchange_.last_line, exchange_.sent)) return deadline;
    return std::min(std::max(*reply_in, now) + byte_time, deadline);
  };
  for (;;) {
    short port_events = 0;
    const auto wait_end = std::min(until, deadline);
    if (watch_port) {
      pollfd fds[2] = {{port_.fd(), POLLIN, 0}, {control_.stop().fd(), POLLIN, 0}};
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
      pollfd stop{control_.stop().fd(), POLLIN, 0};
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
    ++seen.reads;
    auto now = Clock::now();
    if (seen.reads == 1 && !reply_in) {
      const auto held = std::min(static_cast<std::size_t>(got), kNormalReply);
      reply_in = now + byte_time * static_cast<int>(kNormalReply - held);
    }
    if (seen.line_began > 0 && seen.reads == seen.line_began + 1) {
      seen.next_read_on_time = now - sent_at_ >= *seen.rest_due;
    }
    const Outcome fed = Feed(chunk, static_cast<std::size_t>(got));
    if (fed == Outcome::kRecord) {
      seen.record = true;
      timing_.Observe(seen, byte_time);
    }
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
      // Whether the line held began with this read: then this is when a
      // normal reply that began with it is due.
      if (held <= static_cast<std::size_t>(got)) {
        seen.line_began = seen.reads;
        seen.rest_due = until - sent_at_;
      }
    } else {
      until = quiet_end(now);
    }
    if (now >= deadline) break;
  }

  timing_.Observe(seen, byte_time);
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
  timing_.Forget();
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
  if (event_store_ && !event_store_("no record", NoRecordCauseName(cause))) return;
  output_.NoRecordLine(DataId(), what, &exchange_);
}

}  // namespace ups_host
