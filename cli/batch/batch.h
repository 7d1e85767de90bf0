// korvane-cli batch: a commissioning plan carried out over its ports. Each port is worked
// by a thread with its own engine (the platform's messages go to a window on the thread
// that made it), a bounded number of ports at a time, and its rows run in turn; the ports run side
// by side, since the time goes to waiting on the lines. Which rows run where and in which
// order is settled before anything is sent (schedule.h). Each finished row is in the
// report before the next starts on that port, and a run again skips the rows reported ok.
#pragma once

#include "cli/command_line/options.h"

namespace korvane::cli {

// Ok every row ok (now or before), Failed some row not ok or not done, Usage a plan or
// report that cannot be used (nothing sent), Interrupted stopped by a signal.
Result RunBatch(const Invocation& invocation);

}  // namespace korvane::cli
