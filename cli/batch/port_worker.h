// The rows of one port, carried out in turn on a link of the port's own, and the stop that
// reaches every port's link at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/batch/plan.h"
#include "cli/batch/report.h"
#include "cli/batch/row.h"
#include "cli/session/port_session.h"
#include "cli/session/stop_all.h"

namespace korvane::cli {

struct PortJob {
    std::string port;
    std::vector<const PlanRow*> rows;
    // A row that may only run once another is ok (schedule.h).
    std::map<const PlanRow*, const PlanRow*> waits_for;
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> interrupted{0};
    std::atomic<bool> ended{false};

    std::size_t Finished() const { return done + failed + interrupted; }
};

// What a port's worker needs of the run it belongs to.
class PortRun {
public:
    // Records the row and says how it went; false when the report cannot take it.
    virtual bool Finish(PortJob& job, const PlanRow& row, const RowResult& result) = 0;
    // A line on stderr.
    virtual void Say(const std::string& text) = 0;

protected:
    ~PortRun() = default;
};

struct PortSettings {
    LineSetting present;  // where the meters are before their rows
    bool echo = false;    // the adapter echoes what is sent
    bool settle = false;  // let a late reply of an earlier run pass first
    std::optional<std::uint32_t> timeout_ms;
};

// A port's thread: opens the port and carries out its rows until they are done, the port
// goes away or a stop comes; marks the job ended.
void WorkPort(PortJob& job, const PortSettings& settings, StopAll& stop, PortRun& run);

}  // namespace korvane::cli
