#include "cli/batch/batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/batch/plan.h"
#include "cli/batch/port_worker.h"
#include "cli/batch/report.h"
#include "cli/batch/schedule.h"
#include "cli/output/printable.h"
#include "cli/output/stdout_lines.h"
#include "platform/win32/queue_receiver.h"

namespace korvane::cli {

namespace {

constexpr UINT kStopMessage = WM_USER + 1;
constexpr UINT kRowMessage = WM_USER + 2;  // a port finished a row, or all it had

// The progress line names this many ports at most, so that it stays one line.
constexpr std::size_t kPortsShown = 16;
// A plan is read whole before anything is sent.
constexpr std::size_t kMaxPlanBytes = std::size_t{16} << 20;

class Batch final : public PortRun {
public:
    explicit Batch(const Invocation& inv)
        : m_inv(inv),
          m_present{inv.options.baud, inv.options.parity},
          m_terminal(::isatty(STDERR_FILENO) == 1) {}

    Result Run() {
        std::string error;
        const auto plan = LoadPlan(&error);
        if (!plan) {
            Complain("plan " + Printable(m_inv.plan) + ": " + error + "; nothing was sent");
            return Result::Usage;
        }
        if (!m_report.Open(m_inv.options.report, plan->header, &error)) {
            Complain(error + "; nothing was sent");
            return Result::Usage;
        }
        if (m_report.DroppedTornLine())
            Complain("report " + Printable(m_inv.options.report) +
                     ": its last line was cut short (a full disk, a crash?) and is taken off; "
                     "that row runs again");
        for (const BadRow& bad : plan->bad_rows) {
            Complain("plan line " + std::to_string(bad.line) + ": " + bad.reason +
                     "; nothing sent for it");
            if (!Record(bad.line, bad.cells, {"bad-row", "", "", bad.reason}))
                return Result::Failed;
        }
        std::size_t skipped = 0;
        const Schedule schedule = ScheduleRows(
            plan->rows,
            [&](const PlanRow& row) {
                const bool done = m_report.Done(row.cells);
                skipped += done;
                return done;
            },
            PortDevice);
        for (const RefusedRow& refused : schedule.refused) {
            Complain("plan line " + std::to_string(refused.row->line) + ": " + refused.reason +
                     "; nothing sent for it");
            if (!Record(refused.row->line, refused.row->cells, {"bad-row", "", "", refused.reason}))
                return Result::Failed;
        }
        if (skipped > 0)
            Complain("batch: " + std::to_string(skipped) + " of " +
                     std::to_string(plan->rows.size()) + " rows reported ok before, skipped");
        for (const PortRows& port : schedule.ports) {
            if (port.reordered) {
                std::string lines;
                for (const PlanRow* row : port.rows)
                    lines.append(lines.empty() ? "" : ", ").append(std::to_string(row->line));
                Complain("port " + Printable(port.port) + ": rows run in the order of lines " +
                         lines + ", so that no two meters ever share an address");
            }
            m_jobs.push_back(std::make_unique<PortJob>());
            m_jobs.back()->port = port.port;
            m_jobs.back()->rows = port.rows;
            m_jobs.back()->waits_for = port.waits_for;
            m_rows += port.rows.size();
        }
        if (!m_jobs.empty() && !PortsAtOnce())
            return Result::Usage;
        RunPorts();
        return Summary(plan->bad_rows.size() + schedule.refused.size());
    }

private:
    std::optional<Plan> LoadPlan(std::string* error) const {
        std::ifstream in(m_inv.plan, std::ios::binary);
        if (!in) {
            *error = std::strerror(errno);
            return std::nullopt;
        }
        // Read whole before anything is sent, so a plan too large to hold is refused now.
        std::string text;
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxPlanBytes) {
                *error = "it is larger than " + std::to_string(kMaxPlanBytes >> 20) +
                         " MiB; split it into several plans";
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) {
            *error = "it cannot be read";
            return std::nullopt;
        }
        return ReadPlan(text, kReportColumns, error);
    }

    // How many ports are worked at once, with room for their files; false (said why) when
    // there is room for none. Before any thread starts, so that none waits on the others'
    // files.
    bool PortsAtOnce() {
        // A plan of thousands of ports works them kPortsAtOnce at a time, or fewer.
        const PortRoom room = PortsWithRoom(m_jobs.size());
        m_portsAtOnce = room.ports;
        if (!room.said.empty())
            Complain("batch: " + room.said);
        return m_portsAtOnce != 0;
    }

    // At most m_portsAtOnce threads, each taking the next port not yet started; this
    // thread shows the progress and takes the stop signals.
    void RunPorts() {
        const auto receiver = std::make_shared<platform::QueueReceiver>();
        m_window = platform::RegisterWindow(receiver);
        {
            // Blocks the stop signals here before the ports' threads start, so that they
            // inherit the block and a signal is only ever taken as a message.
            InterruptWatcher watcher(m_window, kStopMessage);
            StopMessagesWith(watcher.StopFd());
            const PortSettings settings{m_present, m_inv.options.echo, m_report.Resumes(),
                                        m_inv.options.timeout_ms};
            const std::size_t workers = std::min(m_jobs.size(), m_portsAtOnce);
            m_workersLeft = workers;
            // The ports go to the threads there are; with none, none is done.
            std::string shortfall;
            std::vector<std::thread> threads = StartPortThreads(
                workers, [this, &settings] { WorkPorts(settings); }, &shortfall);
            if (!shortfall.empty()) {
                m_workersLeft -= workers - threads.size();
                Say(shortfall);
            }
            ShowProgress();
            while (m_workersLeft > 0) {
                const auto message = receiver->WaitMessage(INFINITE);
                if (message && message->message == kStopMessage)
                    m_stop.Trigger();
                ShowProgress();
            }
            for (auto& thread : threads)
                thread.join();
            ClearProgress();
            StopMessagesWith(-1);  // the watcher and its descriptor go now
        }
        platform::UnregisterWindow(m_window);
        receiver->Close();
    }

    // A worker's thread: the next port not yet started, until none is left or a stop came.
    void WorkPorts(const PortSettings& settings) {
        for (std::size_t next; !m_stop.stopped() && (next = m_nextJob++) < m_jobs.size();) {
            WorkPort(*m_jobs[next], settings, m_stop, *this);
            PostMessageA(m_window, kRowMessage, 0, 0);
        }
        --m_workersLeft;
        PostMessageA(m_window, kRowMessage, 0, 0);
    }

    // Writes the row to the report and says how it went; false when the report cannot
    // take it, which stops every port, since nothing more could be recorded.
    bool Finish(PortJob& job, const PlanRow& row, const RowResult& result) override {
        const bool ok = result.status == "ok";
        std::string text = "line " + std::to_string(row.line) + ", " + Printable(row.port) +
                           " meter " + std::to_string(row.address) + ": " + result.status;
        if (!result.written.empty())
            text += ", wrote " + result.written;
        if (!result.energy.empty())
            text += ", energy " + result.energy;
        if (!result.detail.empty() && result.detail != result.status)
            text += ": " + result.detail;
        Say(text);
        ++(ok ? job.done : result.status == "interrupted" ? job.interrupted : job.failed);
        ++m_finished;
        m_failed += !ok && result.status != "interrupted";
        PostMessageA(m_window, kRowMessage, 0, 0);
        return Record(row.line, row.cells, result);
    }

    bool Record(std::size_t line, const std::vector<std::string>& cells, const RowResult& result) {
        std::string error;
        if (m_report.Append(line, cells, result, &error))
            return true;
        if (!m_reportFailed.exchange(true))
            Say(error + "; stopping, as no more rows could be recorded");
        m_stop.Trigger();
        return false;
    }

    // A line on stderr, above the progress line on a terminal. Messages go through the
    // program's one stderr writer, so a terminal nobody reads holds no port up for long
    // and a stop is never held up by it.
    void Say(const std::string& text) override {
        std::lock_guard lock(m_outputMutex);
        if (m_terminal)
            ComplainText("\r\033[K");
        Complain(text);
    }

    // On a terminal: rows done and failed, in all and per port, on one line rewritten. Of
    // a plan with more ports than are worked at once, only those not yet ended.
    void ShowProgress() {
        if (!m_terminal)
            return;
        std::string ports;
        std::size_t shown = 0, more = 0;
        for (const auto& job : m_jobs) {
            if (m_jobs.size() > m_portsAtOnce && job->ended)
                continue;
            if (shown++ == kPortsShown) {
                ++more;
                continue;
            }
            ports += "  " + Printable(job->port) + " " + std::to_string(job->Finished()) + "/" +
                     std::to_string(job->rows.size());
        }
        if (more > 0)
            ports += "  and " + std::to_string(more) + " more ports";
        std::lock_guard lock(m_outputMutex);
        ComplainText("\r\033[Kbatch: " + std::to_string(m_finished) + "/" + std::to_string(m_rows) +
                     " rows, " + std::to_string(m_failed) + " failed" + ports);
    }

    void ClearProgress() {
        if (!m_terminal)
            return;
        std::lock_guard lock(m_outputMutex);
        ComplainText("\r\033[K");
    }

    Result Summary(std::size_t bad_rows) const {
        std::size_t rows = 0, done = 0, failed = 0;
        for (const auto& job : m_jobs) {
            rows += job->rows.size();
            done += job->done;
            failed += job->failed;
        }
        const std::size_t not_done = rows - done - failed;
        Complain("batch: " + std::to_string(done) + " ok, " + std::to_string(failed) + " failed, " +
                 std::to_string(bad_rows) + " bad, " + std::to_string(not_done) +
                 " not done; report " + Printable(m_inv.options.report));
        if (m_reportFailed)
            return Result::Failed;
        if (m_stop.stopped()) {
            Complain("interrupted");
            return Result::Interrupted;
        }
        return failed + bad_rows + not_done == 0 ? Result::Ok : Result::Failed;
    }

    const Invocation& m_inv;
    const LineSetting m_present;
    const bool m_terminal;
    BatchReport m_report;
    std::vector<std::unique_ptr<PortJob>> m_jobs;
    std::size_t m_rows = 0;  // of all jobs
    std::size_t m_portsAtOnce = 0;
    std::atomic<std::size_t> m_finished{0};
    std::atomic<std::size_t> m_failed{0};
    std::atomic<std::size_t> m_nextJob{0};
    std::atomic<std::size_t> m_workersLeft{0};
    StopAll m_stop;
    std::atomic<bool> m_reportFailed{false};
    HWND m_window = nullptr;
    std::mutex m_outputMutex;
};

}  // namespace

Result RunBatch(const Invocation& invocation) {
    return Batch(invocation).Run();
}

}  // namespace korvane::cli
