#include "cli/batch/batch.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/batch/plan.h"
#include "cli/batch/port_worker.h"
#include "cli/batch/report.h"
#include "cli/output/printable.h"
#include "platform/win32/queue_receiver.h"

namespace korvane::cli {

namespace {

constexpr UINT kStopMessage = WM_USER + 1;
constexpr UINT kRowMessage = WM_USER + 2;  // a port finished a row, or all it had

void Complain(const std::string& message) {
    std::fprintf(stderr, "korvane-cli: %s\n", message.c_str());
}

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
            Complain("plan " + m_inv.plan + ": " + error + "; nothing was sent");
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
        for (const PlanRow& row : plan->rows) {
            if (m_report.Done(row.cells)) {
                ++skipped;
                continue;
            }
            JobFor(row.port).rows.push_back(&row);
        }
        if (skipped > 0)
            Complain("batch: " + std::to_string(skipped) + " of " +
                     std::to_string(plan->rows.size()) + " rows reported ok before, skipped");
        RunPorts();
        return Summary(plan->bad_rows.size());
    }

private:
    std::optional<Plan> LoadPlan(std::string* error) const {
        std::ifstream in(m_inv.plan, std::ios::binary);
        if (!in) {
            *error = std::strerror(errno);
            return std::nullopt;
        }
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (in.bad()) {
            *error = "it cannot be read";
            return std::nullopt;
        }
        return ReadPlan(text, kReportColumns, error);
    }

    PortJob& JobFor(const std::string& port) {
        for (auto& job : m_jobs)
            if (job->port == port)
                return *job;
        m_jobs.push_back(std::make_unique<PortJob>());
        m_jobs.back()->port = port;
        return *m_jobs.back();
    }

    // One thread per port; this thread shows the progress and takes the stop signals.
    void RunPorts() {
        const auto receiver = std::make_shared<platform::QueueReceiver>();
        m_window = platform::RegisterWindow(receiver);
        {
            // Blocks the stop signals here before the ports' threads start, so that they
            // inherit the block and a signal is only ever taken as a message.
            InterruptWatcher watcher(m_window, kStopMessage);
            const PortSettings settings{m_present, m_inv.options.echo, m_report.Resumes(),
                                        m_inv.options.timeout_ms};
            std::vector<std::thread> threads;
            for (auto& job : m_jobs)
                threads.emplace_back([this, &job, &settings] {
                    WorkPort(*job, settings, m_stop, *this);
                    PostMessageA(m_window, kRowMessage, 0, 0);
                });
            ShowProgress();
            while (!AllEnded()) {
                const auto message = receiver->WaitMessage(INFINITE);
                if (message && message->message == kStopMessage)
                    m_stop.Trigger();
                ShowProgress();
            }
            for (auto& thread : threads)
                thread.join();
        }
        ClearProgress();
        platform::UnregisterWindow(m_window);
        receiver->Close();
    }

    bool AllEnded() const {
        for (const auto& job : m_jobs)
            if (!job->ended)
                return false;
        return true;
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

    // A line on stderr, above the progress line on a terminal.
    void Say(const std::string& text) override {
        std::lock_guard lock(m_outputMutex);
        std::fprintf(stderr, "%skorvane-cli: %s\n", m_terminal ? "\r\033[K" : "", text.c_str());
        std::fflush(stderr);
    }

    // On a terminal: rows done and failed, in all and per port, on one line rewritten.
    void ShowProgress() {
        if (!m_terminal)
            return;
        std::size_t total = 0, finished = 0, failed = 0;
        std::string ports;
        for (const auto& job : m_jobs) {
            total += job->rows.size();
            finished += job->Finished();
            failed += job->failed;
            ports += "  " + Printable(job->port) + " " + std::to_string(job->Finished()) + "/" +
                     std::to_string(job->rows.size());
        }
        std::lock_guard lock(m_outputMutex);
        std::fprintf(stderr, "\r\033[Kbatch: %zu/%zu rows, %zu failed%s", finished, total, failed,
                     ports.c_str());
        std::fflush(stderr);
    }

    void ClearProgress() {
        if (!m_terminal)
            return;
        std::lock_guard lock(m_outputMutex);
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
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
                 " not done; report " + m_inv.options.report);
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
