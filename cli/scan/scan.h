// korvane-cli scan: the sweep (cli/scan/sweep.h) carried out on each port, side by side
// on threads of their own, with one line per meter found, progress on a terminal, and a
// stop signal or --first ending every port at once.
#pragma once

#include <string>
#include <vector>

#include "cli/scan/sweep.h"
#include "cli/session/result.h"

namespace korvane::cli {

struct ScanInvocation {
    std::vector<std::string> ports;
    // Every port's plan, but for a port whose line runs at a server's own speed, which is
    // tried at `fixed` alone.
    SweepPlan plan;
    LineSetting fixed;
    bool json = false;
    bool timestamps = false;
    bool echo = false;  // the adapters echo what is sent
};

// Ok when a meter was found; NoReply when none answered anywhere; PortFailed or Failed when
// a port could not be opened or went away (the first such port's, whatever the others
// found); Interrupted when stopped, after saying what was found.
Result RunScan(const ScanInvocation& scan);

}  // namespace korvane::cli
