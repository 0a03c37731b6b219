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
// standard error and changes nothing; "help" lists the commands there.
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
  // signal, the end of its input or the object's end. Without `answer`,
  // done and skip are no commands.
  ControlInput(int fd, const StopSignal& stop, Dispatch dispatch, Answer answer = nullptr);
  ~ControlInput();
  ControlInput(const ControlInput&) = delete;
  ControlInput& operator=(const ControlInput&) = delete;

  // The commands, as "help" lists them.
  static std::string Commands();

  // Standard input when it is a terminal, else nothing (-1).
  static int TerminalInput();
  // `path` opened for reading without waiting for a writer: a FIFO stays
  // open between writers. Throws UsageError when it cannot be opened.
  static int OpenControl(const std::string& path);

  // One line's command, or nothing with `error` set ("" for an empty line).
  static std::optional<std::pair<std::optional<std::uint32_t>, UnitCommand>> ParseLine(
      const std::string& line, std::string& error);

 private:
  void Read();
  void Take(const std::string& line);

  int fd_;
  int quit_;
  const StopSignal& stop_;
  Dispatch dispatch_;
  Answer answer_;
  std::thread thread_;
};

}  // namespace ups_host
