// korvane-cli batch: a commissioning plan carried out over its ports. Each port gets a
// thread of its own with its own engine (the platform's messages go to a window on the
// thread that made it), and its rows run in turn; the ports run side by side, since the
// time goes to waiting on the lines. Each finished row is in the report before the next
// starts on that port, and a run again skips the rows reported ok.
#pragma once

#include "cli/cli_options.h"

namespace korvane::cli {

// 0 every row ok (now or before), 1 some row not ok or not done, 2 a plan or report that
// cannot be used (nothing sent), 130 stopped by a signal.
int RunBatch(const Invocation& invocation);

}  // namespace korvane::cli
