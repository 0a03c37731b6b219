// Commands a technician gives a bench run while it goes on: typed on the
// terminal that started ups-host, or written to --control FILE (a FIFO, for
// scripts: echo "2 quick" > bench.fifo). One command a line:
//
//   [DATA_ID] quick | minutes:N | until-low | cancel-test | beeper-toggle
//   [DATA_ID] done | skip          (with --plan: the answer to a prompt)
//
// Without a data id the command goes to every unit. Each unit sends it
// between its polls and prints a "command" event; the flags of the next
// replies show what the unit did. A line that is no command is told on
// standard error (escaped: it is whatever the writer sent) and changes
// nothing; "help" lists the commands there.
//
// --control takes a FIFO, or "-" for standard input; anything else (a
// folder, a device, a regular file) is refused. A FIFO removed while the
// run goes on is told, and so is one made again at its path, which is then
// read; its path is looked at once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ups_host/line/stop_signal.h"
#include "ups_host/unit/unit_command.h"

namespace ups_host {

class ControlInput {
 public:
  // Hands a command to the unit of `data_id` (every unit when none); false
  // when there is no such unit.
  using Dispatch = std::function<bool(std::optional<std::uint32_t>, const UnitCommand&)>;

  // The answer to a plan's prompt, "[DATA_ID] done" or "[DATA_ID] skip"
  // (skip true); false when no prompt waits.
  using Answer = std::function<bool(std::optional<std::uint32_t>, bool skip)>;

  // Reads `fd` (which it closes) on a thread of its own until the stop
  // signal, the end of its input or the object's end. `fifo`: the path
  // `fd` was opened at, watched for a removal or a new FIFO; empty for the
  // terminal or standard input. Without `answer`, done and skip are no
  // commands.
  ControlInput(int fd, const StopSignal& stop, Dispatch dispatch, std::string fifo = "",
               Answer answer = nullptr);
  ~ControlInput();
  ControlInput(const ControlInput&) = delete;
  ControlInput& operator=(const ControlInput&) = delete;

  // The commands, as "help" lists them.
  static std::string Commands();

  // Standard input when it is a terminal, else nothing (-1).
  static int TerminalInput();
  // `path`, a FIFO, opened for reading without waiting for a writer: it
  // stays open between writers; "-": standard input. Throws UsageError when
  // it is not a FIFO or cannot be opened.
  static int OpenControl(const std::string& path);

  // One line's command, or nothing with `error` set ("" for an empty line).
  static std::optional<std::pair<std::optional<std::uint32_t>, UnitCommand>> ParseLine(
      const std::string& line, std::string& error);

 private:
  void Read();
  void Take(const std::string& line);
  // Looks whether the FIFO's path still names the FIFO read; false when
  // reading should go on from fd_ as it is. Opens a new FIFO made there.
  void WatchFifo();

  int fd_;
  std::string fifo_;
  bool fifo_gone_ = false;  // told that the path names no FIFO read
  int quit_;
  const StopSignal& stop_;
  Dispatch dispatch_;
  Answer answer_;
  std::thread thread_;
};

}  // namespace ups_host
