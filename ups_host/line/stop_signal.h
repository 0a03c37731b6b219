// SIGINT, SIGTERM and SIGHUP as a readable descriptor (a self-pipe), so that every
// wait of the host can end on them. SIGPIPE is ignored: a closed output is
// seen as a write error instead.
#pragma once

namespace ups_host {

class StopSignal {
 public:
  // Installs the handlers; one instance per process.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Becomes readable once a stop was asked for, and stays so.
  int fd() const;
  bool raised() const;
  // How many stops were asked for so far (signals and Raise calls): a stop
  // that comes after a count was taken is another one.
  int count() const;
  // Asks for a stop from inside the program, as the signals do.
  void Raise();
};

}  // namespace ups_host
