// The simulator's single poll() loop: requests in from the line, responses
// out at the line's pace, until the stop descriptor becomes readable.
#pragma once

#include "sim/line_writer.h"
#include "sim/pty_port.h"
#include "sim/responder.h"
#include "sim/response_log.h"

// Returns 0 when stopped, 1 on a failure of the loop itself.
int RunEventLoop(const PtyPort& port, Responder& responder, ResponseLog& log, LineWriter& writer,
                 int stop_fd);
