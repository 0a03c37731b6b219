// Room line/: the serial line and the poll loop (serial port, port hints,
// stop signal). May use unit/ (the backend the loop drives),
// store/ and output/.
//
// The host's schedule for one unit: an inquiry every interval, the reply
// handed to the driver as it arrives, a timeout that ends the exchange, and
// a port that is reopened (and locked again) when it comes back. Every
// scheduled poll ends in exactly one line: a record, or what the line did
// instead.
//
// A poll wakes on the reply's first byte, sleeps for the rest of a normal
// reply at line speed and reads what came; a reply slower than that costs
// one more short wait. The record is out at most about one byte time after
// its carriage return.
// A line the device does not take (a refusal, an echo) ends the poll once
// the line stays quiet a byte time past when a normal reply would have been
// whole; bytes without a carriage return wait for the timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/qrx_spdevice.h"
#include "ups_host/line/serial_port.h"
#include "ups_host/line/stop_signal.h"
#include "ups_host/output/output.h"
#include "ups_host/output/unit_state.h"
#include "ups_host/store/history_store.h"
#include "ups_host/unit/identity.h"
#include "ups_host/unit/unit_command.h"
#include "ups_host/unit/ups_backend.h"

namespace ups_host {

struct PollSchedule {
  double interval_s = 5;
  double timeout_s = 3;
  long long polls = -1;  // scheduled polls of this unit; negative: until stopped
};

// What every unit's loop shares: the stop signal, and the failure that ends
// the whole run (a history write that failed).
class RunControl {
 public:
  explicit RunControl(StopSignal& stop) : stop_(stop) {}
  const StopSignal& stop() const { return stop_; }
  // Records the first failure and stops every unit; false if one was there.
  bool Fail(const std::string& cause);
  bool failed() const { return failed_.load(); }
  std::string failure() const;
  void Stop() { stop_.Raise(); }

 private:
  StopSignal& stop_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::string failure_;
};

// What a scheduled poll ended in, for a watcher of the unit's polls.
struct PollSeen {
  bool port_lost = false;
  // The reading of the record from the line; none when the poll gave no
  // record.
  const Reading* reading = nullptr;
};

class PollLoop {
 public:
  PollLoop(QRXSPDevice& device, UpsBackend& backend, SerialPort& port, const std::string& path,
           HostOutput& output, RunControl& control)
      : device_(device),
        backend_(backend),
        port_(port),
        path_(path),
        output_(output),
        control_(control) {
    backend_.SetReplyLine(&exchange_.last_line);
  }
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Asks the unit I and F itself, before the plug-in's first poll, each
  // waiting `timeout_s` at most, and prints the "identity" event: what the
  // unit answered, or that it answered neither.
  void AskIdentity(double timeout_s);
  const UnitIdentity& identity() const { return identity_; }

  // Hands the unit's cached record to the device; its round is printed
  // after a "cache restored" event.
  void RestoreCache(const StoredRecord& cached);

  // Commands to send once the first record from the line is in (--test and
  // the like). Set before Run.
  void SendAfterFirstRecord(std::vector<UnitCommand> commands) {
    after_first_record_ = std::move(commands);
  }
  // A command to send between polls: at once when the loop waits for its
  // next poll, else after the poll under way; at most one between two
  // polls, the others waiting their turn (CommandQueue: repeats merged, a
  // full queue drops). From any thread.
  void Queue(const UnitCommand& command);

  // Called after every scheduled poll, before the commands queued meanwhile
  // are sent; returning false ends this unit's polling. Set before Run.
  void WatchPolls(std::function<bool(const PollSeen&)> watch) { watch_ = std::move(watch); }
  // Called once when polling ends by a stop, a failure of the run or its
  // polls done (not by the watcher): true asks for closing polls, for the
  // commands it queued (the cancel of a battery test) and the watcher to
  // see what they did. Closing polls pay no heed to the stop that ended
  // polling; they come at most a second apart, at most kClosingPolls of
  // them, and end when the watcher returns false, at a second stop or
  // when the line fails the run. Set before Run.
  void WhenPollingEnds(std::function<bool()> ended) { ended_ = std::move(ended); }
  static constexpr int kClosingPolls = 4;
  // Keeps each event this unit tells (its name and text words) and each
  // poll without a record ("no record", its cause) with the run, before it
  // is printed; one it could not keep (false) is not printed. Set before Run.
  // `test_kind`: a battery test's events', as TestKindName says it.
  using EventStore = std::function<bool(const std::string& kind, const std::string& detail,
                                        const std::string& test_kind)>;
  void SetEventStore(EventStore store) { event_store_ = std::move(store); }
  // An event of this unit: kept, then printed (not printed when not kept).
  void Tell(const HostEvent& event);

  // The last battery test the flags showed in this run.
  const BatteryTestOutcome& battery_test() const { return test_watch_.outcome(); }

  // Returns when the polls are done, a stop was asked for, the output
  // closed or the run failed.
  void Run(const PollSchedule& schedule);

  long long polls() const { return polls_; }
  // Test and cancel commands the flags did not confirm.
  long long unconfirmed() const { return unconfirmed_; }
  long long line_records() const { return line_records_; }

 private:
  enum class Outcome { kRecord, kNoRecord, kPortLost, kStopped, kFailed };
  // After one scheduled poll: poll on, the watcher ended polling, or it
  // ended otherwise (a stop, a failure, the output gone).
  enum class Next { kGoOn, kWatcherEnded, kEnded };

  Next PollStep(const PollSchedule& schedule, std::chrono::steady_clock::time_point& next);
  void ClosingPolls(const PollSchedule& schedule);
  // The stop a wait ends on: none while closing polls go (a second stop
  // is looked for between them).
  int StopFd() const { return closing_ ? -1 : control_.stop().fd(); }

  bool Idle(std::chrono::steady_clock::time_point until);
  Outcome PollOnce(double timeout_s);
  Outcome Feed(const unsigned char* data, std::size_t length);
  bool PrintRound(PollRound round, bool from_line);
  void TellPortBack();
  bool Reopen(std::string& why);
  Outcome PortLost(int error);
  void NoRecordLine(NoRecordCause cause, double timeout_s, const std::string& port_error = "");
  // The status flags of a record from the line: the state changes they show.
  void FollowState(const Reading& reading);
  // The one place a change of the unit's state is told.
  void StateEvent(const StateChange& change);
  // Sends the next waiting command unless one went since the last poll.
  void SendWaiting();
  void SendCommand(const UnitCommand& command);
  // What the queue merged or dropped, and at the end what still waited.
  void TellQueue(bool ending);
  std::uint32_t DataId() const { return device_.DataId(); }

  QRXSPDevice& device_;
  UpsBackend& backend_;
  SerialPort& port_;
  std::string path_;
  HostOutput& output_;
  RunControl& control_;
  LineExchange exchange_;
  std::string line_;  // what came since the last carriage return
  std::chrono::steady_clock::time_point sent_at_{};
  bool loss_reported_ = false;
  bool lock_reported_ = false;
  long long polls_ = 0;
  long long line_records_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_line_record_;
  UnitIdentity identity_;
  std::optional<StatusBits> state_;
  BatteryTestWatch test_watch_;
  std::vector<UnitCommand> after_first_record_;
  CommandQueue commands_;
  bool sent_since_poll_ = false;
  // Battery tests as the commands asked for them and the flags showed
  // them: the kind asked for and not yet shown, the kind of the test under
  // way, whether a cancel went while it ran.
  std::optional<TestKind> asked_test_;
  std::string running_kind_;
  bool cancel_asked_ = false;
  // A test or cancel command sent, waiting for the flags to show it: by the
  // end of poll `by_poll` at the latest (the run goes on that long).
  struct Awaiting {
    UnitCommand command;
    long long by_poll = 0;
  };
  std::optional<Awaiting> awaiting_;
  bool extension_told_ = false;
  long long unconfirmed_ = 0;
  // Whether the flags confirmed what awaiting_ waits for, after a poll.
  void CheckConfirmation();
  // How long a command's answer is waited for: well below the interval.
  double command_wait_s_ = 0.3;
  // Readable while commands wait: wakes the loop between polls.
  static int MakeWakeFd();
  int wake_fd_ = MakeWakeFd();
  std::function<bool(const PollSeen&)> watch_;
  std::function<bool()> ended_;
  bool closing_ = false;
  int stops_before_closing_ = 0;
  std::optional<Reading> line_reading_;  // this poll's record from the line
  EventStore event_store_;
};

}  // namespace ups_host
