#include "cli/batch/port_worker.h"

#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "cli/output/printable.h"
#include "meter/meter_commands.h"

namespace korvane::cli {

namespace {

void Work(PortJob& job, PortSession& link, const PortSettings& settings, StopAll& stop,
          PortRun& run) {
    const LineSetting& present = settings.present;
    const auto failure = link.Open(job.port, present.baud, present.parity);
    // A connect that a stop gave up fails no row: they are all still to do.
    if (failure && failure->interrupted)
        return;
    if (failure) {
        // The port's name comes from the plan and the cause may name a program or a
        // path: escaped, as every command prints it.
        const std::string why = Printable(failure->message);
        for (const PlanRow* row : job.rows)
            if (!run.Finish(job, *row, {"failed", "", "", why}))
                return;
        return;
    }
    if (settings.echo)
        link.NoteEcho();
    // A run stopped while it waited for a reply leaves that reply on its way, and it
    // would answer this run's first request of the same kind; it comes within a
    // reply's time-out.
    if (settings.settle)
        link.Settle(
            DefaultReplyTimeout(job.port, meter::MC_READ_ENERGY, present.baud, present.parity));
    SessionRowLink row_link(link);
    LineSetting port_line = present;
    std::set<const PlanRow*> ok;
    for (std::size_t i = 0; i < job.rows.size(); ++i) {
        if (stop.stopped())
            return;
        const PlanRow& row = *job.rows[i];
        const auto waits = job.waits_for.find(&row);
        if (waits != job.waits_for.end() && !ok.contains(waits->second)) {
            const std::string why = "not sent: line " + std::to_string(waits->second->line) +
                                    " was to free number " + std::to_string(row.FinalAddress()) +
                                    " first and is not ok; run the batch again";
            if (!run.Finish(job, row, {"failed", "", "", why}))
                return;
            continue;
        }
        const RowEnd end = CommissionRow(row_link, row, present, port_line, settings.timeout_ms);
        if (end.result.status == "ok")
            ok.insert(&row);
        if (end.kind == RowEnd::Kind::Interrupted)
            stop.Trigger();
        if (!run.Finish(job, row, end.result))
            return;
        if (end.kind == RowEnd::Kind::Gone) {
            run.Say("port " + Printable(job.port) +
                    " went away: " + std::to_string(job.rows.size() - i - 1) +
                    " more of its rows not done; run the batch again once it is back");
            return;
        }
        if (end.kind == RowEnd::Kind::Interrupted)
            return;
    }
}

}  // namespace

void WorkPort(PortJob& job, const PortSettings& settings, StopAll& stop, PortRun& run) {
    {
        // A session opens events, and its engine starts threads; on a machine short of
        // threads, memory or open files this port's rows fail and the other ports go on.
        std::optional<PortSession> link;
        std::string why;
        try {
            link.emplace(PortSession::Stops::Caller);
        } catch (const std::system_error& error) {
            why = std::string("could not start a thread for the port: ") + error.code().message();
        } catch (const std::bad_alloc&) {
            why = "could not start the port's session: out of memory or of open files";
        }
        if (!link)
            for (const PlanRow* row : job.rows)
                if (!run.Finish(job, *row, {"failed", "", "", why}))
                    break;
        if (link) {
            stop.Add(&*link);
            if (!stop.stopped())
                Work(job, *link, settings, stop, run);
            stop.Remove(&*link);
        }
    }
    job.ended = true;
}

}  // namespace korvane::cli
