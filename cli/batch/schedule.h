// Which plan rows run on which port, and in which order, decided before anything is sent.
//
// - Rows go together by the device their port name opens, however it is spelled (l/bp,
//   l//bp, l/./bp, another link to it): one port is opened once, and its rows run in turn.
// - Two rows that name one meter (one address on one device) are refused, both of them:
//   one would undo or hide the other, and which the technician meant cannot be told.
// - A meter may only take a number no other meter holds at that time. The meters of a
//   bus are those its rows name, at their present addresses (rows reported ok before: at
//   their new numbers). Rows that renumber run in an order in which every new number is
//   free when its row runs (1→2, 2→3 runs 2→3 first); rows that cannot be ordered so (two
//   rows giving one number, a number a meter keeps, numbers that go round in a ring) are
//   refused, naming the rows in the way; a row whose number is freed by another runs only
//   once that one is ok. Meters the plan does not name are not known.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/batch/plan.h"

namespace korvane::cli {

struct PortRows {
    std::string port;                  // as the first of its rows spells it
    std::vector<const PlanRow*> rows;  // in the order they are to run
    bool reordered = false;            // not in plan order, so that no two meters meet
    // A row whose new number another row's meter holds until that row has run: it may
    // only run once that row is ok, since otherwise the number may still be taken.
    std::map<const PlanRow*, const PlanRow*> waits_for;
};

struct RefusedRow {
    const PlanRow* row;
    std::string reason;
};

struct Schedule {
    std::vector<PortRows> ports;      // in the order their first row comes in the plan
    std::vector<RefusedRow> refused;  // in plan order
};

// rows in plan order; done tells the rows reported ok before, which are not run again but
// whose meters are at their new numbers; device names what a port name opens.
Schedule ScheduleRows(const std::vector<PlanRow>& rows,
                      const std::function<bool(const PlanRow&)>& done,
                      const std::function<std::string(const std::string& port)>& device);

// The device a port name opens, the same for every spelling of it; a name that leads to no
// device is its own.
std::string PortDevice(const std::string& port);

}  // namespace korvane::cli
