#include "cli/scan/scan.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/failure_text.h"
#include "cli/output/printable.h"
#include "cli/output/record.h"
#include "cli/output/stdout_lines.h"
#include "cli/session/exchange.h"
#include "cli/session/meter_request.h"
#include "cli/session/port_session.h"
#include "cli/session/stop_all.h"
#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "meter/traffic.h"
#include "platform/comm/net/network_port.h"
#include "platform/win32/queue_receiver.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

constexpr UINT kStopMessage = WM_USER + 1;
constexpr UINT kEndMessage = WM_USER + 2;  // a port's sweep is over

std::string LineName(const LineSetting& setting) {
    return std::to_string(setting.baud) + " " + std::string(LineParityName(setting.parity));
}

// What an exchange brought, for the sweep: a whole reply to a read of the meter number
// from whichever meter sent it (a late one names its own address), or bytes, or nothing.
struct Answer {
    SweepHeard heard;
    Chunk frame;  // Meter: the reply
};

Answer AnswerOf(const Outcome& outcome) {
    Answer answer;
    const std::size_t echo = std::min(outcome.echo.size(), outcome.received.size());
    const std::size_t bytes = outcome.received.size() - echo;
    if (bytes == 0)
        return answer;
    SweepHeard& heard = answer.heard;
    heard.kind = SweepHeard::Kind::Bytes;
    heard.bytes = bytes;
    // Bytes that make no whole reply are taken once the line has been silent a while.
    heard.last_byte_ms = outcome.elapsed_ms;
    if (outcome.result == Result::BadFrame)
        heard.last_byte_ms -= static_cast<double>(kReplySilence.count());
    const std::size_t length = ExpectedReplyLength(MC_READ_METER_NUMBER);
    if (bytes < length)
        return answer;
    const std::span<const std::uint8_t> frame = std::span(outcome.received).last(length);
    if (frame[1] != FC_READ_HOLDING || frame[2] != kValueBytes || !CrcHolds(frame))
        return answer;
    heard.kind = SweepHeard::Kind::Meter;
    heard.from = frame[0];
    answer.frame.assign(frame.begin(), frame.end());
    return answer;
}

struct PortScan {
    std::string port;
    std::atomic<bool> ended{false};
    // Set by the port's thread before ended.
    Result result = Result::NoReply;
    std::optional<Sweep> sweep;
    std::optional<SweepAsk> at;  // the question under way when it ended
    double line_ms = 0;          // the waits of silent questions and the time of answered ones
    // The first answer of a gateway's own (0x0A, 0x0B), in its words: with no meter found,
    // the scan's outcome, which is no meter's silence.
    std::optional<Result> gateway;
    std::string gateway_text;
};

class Scan {
public:
    explicit Scan(const ScanInvocation& scan)
        : m_scan(scan),
          m_plan(scan.plan),
          m_terminal(::isatty(STDERR_FILENO) == 1),
          // Each step of a broadcast scan is worth a line in a log; each of many addresses
          // is not.
          m_stepLines(!m_terminal && scan.plan.addresses.empty()) {
        for (const std::string& port : scan.ports) {
            m_jobs.push_back(std::make_unique<PortScan>());
            m_jobs.back()->port = port;
        }
        m_steps.resize(m_jobs.size());
    }

    Result Run() {
        // Many ports are scanned kPortsAtOnce at a time, or as many as the open-file
        // limit has room for, each thread taking the next port not yet started.
        const PortRoom room = PortsWithRoom(m_jobs.size());
        if (!room.said.empty())
            Complain("scan: " + room.said);
        if (room.ports == 0)
            return Result::Usage;
        const auto receiver = std::make_shared<platform::QueueReceiver>();
        const HWND window = platform::RegisterWindow(receiver);
        {
            // Blocks the stop signals before the ports' threads start, so that they
            // inherit the block and a signal is only ever taken as a message.
            InterruptWatcher watcher(window, kStopMessage);
            m_out.SetStopFd(watcher.StopFd());
            StopMessagesWith(watcher.StopFd());
            // The ports go to the threads there are.
            std::string shortfall;
            std::vector<std::thread> threads = StartPortThreads(
                room.ports, [this, window] { ScanPorts(window); }, &shortfall);
            if (!shortfall.empty())
                Say(shortfall);
            // With none, no port is scanned, and each says so.
            if (threads.empty()) {
                for (auto& job : m_jobs) {
                    job->sweep.emplace(m_plan);
                    job->result = Result::Failed;
                    job->ended = true;
                }
            }
            while (!AllEnded()) {
                const auto message = receiver->WaitMessage(INFINITE);
                if (message && message->message == kStopMessage) {
                    m_interrupted = true;
                    m_stop.Trigger();
                }
            }
            for (auto& thread : threads)
                thread.join();
            m_out.SetStopFd(-1);
            StopMessagesWith(-1);
        }
        platform::UnregisterWindow(window);
        receiver->Close();
        ClearProgress();
        return Status();
    }

private:
    bool AllEnded() const {
        for (const auto& job : m_jobs)
            if (!job->ended)
                return false;
        return true;
    }

    bool several() const { return m_jobs.size() > 1; }

    // A thread's ports: the next one not yet started, until none is left. After a stop a
    // port is not swept, but still given its sweep, so that the summary can tell of it.
    void ScanPorts(HWND window) {
        for (std::size_t next; (next = m_nextJob++) < m_jobs.size();) {
            PortScan& job = *m_jobs[next];
            ScanPort(job);
            job.ended = true;
            PostMessageA(window, kEndMessage, 0, 0);
        }
    }

    void ScanPort(PortScan& job) {
        PortSession link(PortSession::Stops::Caller);
        m_stop.Add(&link);
        SweepPlan plan = m_plan;
        // Through a raw serial server or a Modbus TCP gateway the line runs at the server's
        // own speed: only the addresses are scanned, at the one setting the port is given,
        // with no probe (there is no setting to pass over, and a gateway answers no
        // broadcast).
        if (!platform::ReachOf(job.port).sets_line) {
            plan.settings = {m_scan.fixed};
            plan.probe = false;
            if (!m_stop.stopped())
                Say("the line speed of " + Printable(job.port) +
                    " is the server's: no baud rate or parity is tried, only the meter");
        }
        job.sweep.emplace(plan);
        if (!m_stop.stopped())
            SweepPort(job, link);
        m_stop.Remove(&link);
    }

    void SweepPort(PortScan& job, PortSession& link) {
        Sweep& sweep = *job.sweep;
        const LineSetting opened = SettingsOf(job).front();
        if (const auto failure = link.Open(job.port, opened.baud, opened.parity)) {
            Say(Printable(failure->message));
            // A stop gave the connect up: the scan was interrupted, not the port refused.
            const Result result = failure->interrupted ? Result::Interrupted : Result::PortFailed;
            if (m_scan.json) {
                Record record = Base(job, opened);
                record.result = result;
                record.error = failure->message;
                Print(record.Json());
            }
            job.result = result;
            return;
        }
        if (m_scan.echo)
            link.NoteEcho();
        std::size_t found = 0;
        while (const auto ask = sweep.Next()) {
            job.at = ask;
            const LineSetting& setting = SettingsOf(job)[ask->setting];
            if (ask->new_setting && ask->setting > 0 &&
                !link.Reconfigure(setting.baud, setting.parity)) {
                // An adapter pulled out between two settings ends the scan; the settings
                // after it were never tried.
                if (GetLastError() == ERROR_BAD_COMMAND) {
                    Lose(job, setting, kPortGone);
                    return;
                }
                Say("port " + Printable(job.port) + " cannot be set to " + LineName(setting));
                sweep.Unreachable();
                continue;
            }
            const std::string step = StepText(job, *ask);
            Show(job, step + " ...");
            const auto request = RequestTo(MC_READ_METER_NUMBER, ask->address, "");
            const auto wait = static_cast<std::uint32_t>(ask->wait.count());
            const Outcome outcome = Exchange(link, MC_READ_METER_NUMBER, request->Bytes(), wait);
            if (outcome.result == Result::Interrupted) {
                // A stop signal may reach any port's session: it stops them all, unless
                // the stop came from the scan itself.
                if (!m_firstFound && !m_outputFailed) {
                    m_interrupted = true;
                    m_stop.Trigger();
                }
                job.result = Result::Interrupted;
                return;
            }
            if (outcome.result == Result::Failed) {
                Lose(job, setting, outcome.problem);
                return;
            }
            const Answer answer = AnswerOf(outcome);
            job.line_ms += answer.heard.kind == SweepHeard::Kind::Nothing
                               ? static_cast<double>(wait)
                               : outcome.elapsed_ms;
            sweep.Took(answer.heard);
            if (outcome.result != Result::Ok)
                Show(job, step + ": " + FailureText(outcome, wait));
            if (!job.gateway && (outcome.result == Result::GatewayPath ||
                                 outcome.result == Result::GatewayNoReply)) {
                job.gateway = outcome.result;
                job.gateway_text = FailureText(outcome, wait);
            }
            // A late answer names another meter than the one asked.
            for (; found < sweep.found().size(); ++found) {
                m_found.fetch_add(1);
                if (!PrintFound(job, setting, outcome, answer)) {
                    m_outputFailed = m_out.failed();
                    job.result = m_out.stopped() ? Result::Interrupted : Result::Failed;
                    m_stop.Trigger();
                    return;
                }
            }
            if (m_plan.first && found > 0) {
                // The first meter ends every port's sweep, not only this one's.
                m_firstFound = true;
                m_stop.Trigger();
            }
        }
        job.at.reset();
        job.result = found > 0 ? Result::Ok : job.gateway.value_or(Result::NoReply);
    }

    // The port went away or failed at this setting: said, and with --json in a line.
    void Lose(PortScan& job, const LineSetting& setting, const std::string& reason) {
        Say("port " + Printable(job.port) + ": " + reason);
        if (m_scan.json) {
            Record record = Base(job, setting);
            record.result = Result::Failed;
            record.error = reason;
            Print(record.Json());
        }
        job.result = Result::Failed;
    }

    // "scan 5/9: 2400 EVEN, address 7 (7/247), wait 32 ms, 2 found".
    std::string StepText(const PortScan& job, const SweepAsk& ask) const {
        const LineSetting& setting = SettingsOf(job)[ask.setting];
        std::string text = "scan " + std::to_string(ask.setting + 1) + "/" +
                           std::to_string(SettingsOf(job).size()) + ": " + LineName(setting);
        if (ask.kind == SweepAsk::Kind::Probe)
            text += ", probe";
        if (ask.kind == SweepAsk::Kind::Address)
            text += ", address " + std::to_string(ask.address) + " (" +
                    std::to_string(ask.address_index + 1) + "/" +
                    std::to_string(m_plan.addresses.size()) + ")";
        if (ask.kind != SweepAsk::Kind::Broadcast)
            text += ", wait " + std::to_string(ask.wait.count()) + " ms, " +
                    std::to_string(m_found.load()) + " found";
        return text;
    }

    Record Base(const PortScan& job, const LineSetting& setting) const {
        Record record;
        record.port = job.port;
        record.baud = setting.baud;
        record.parity = setting.parity;
        record.command = "scan";
        record.result = Result::PortFailed;
        return record;
    }

    bool PrintFound(const PortScan& job, const LineSetting& setting, const Outcome& outcome,
                    const Answer& answer) {
        const ReplyOutcome reply = DecideReply(MC_READ_METER_NUMBER, answer.frame);
        if (!m_scan.json) {
            std::string line = LineName(setting) + "  meter number " + reply.text;
            if (several())
                line = Printable(job.port) + "  " + line;
            return Print(m_scan.timestamps ? TimeStamp() + "  " + line : line);
        }
        Record record = Base(job, setting);
        record.result = Result::Ok;
        record.address = answer.heard.from;
        record.value = reply.number.value_or(0.0);
        record.text = reply.text;
        // A late answer came during another address's question, which is not its own.
        if (outcome.request.size() > 0 && outcome.request[0] == answer.heard.from)
            record.request = FrameHex(outcome.request);
        record.reply = FrameHex(answer.frame);
        record.elapsed_ms = outcome.elapsed_ms;
        return Print(record.Json());
    }

    // A line on stdout, the progress line cleared first and shown again after.
    bool Print(const std::string& text) {
        std::lock_guard lock(m_mutex);
        EraseProgress();
        const bool printed = m_out.Line(text);
        DrawProgress();
        return printed;
    }

    // A line on stderr, above the progress line on a terminal.
    void Say(const std::string& text) {
        std::lock_guard lock(m_mutex);
        EraseProgress();
        Complain(text);
        DrawProgress();
    }

    // The port's step: on a terminal one line for all ports, rewritten; in a log a line
    // per step of a broadcast scan, and nothing for an address scan.
    void Show(const PortScan& job, const std::string& text) {
        std::lock_guard lock(m_mutex);
        if (m_stepLines) {
            ComplainText((several() ? Printable(job.port) + ": " : std::string()) + text + "\n");
            return;
        }
        if (!m_terminal)
            return;
        for (std::size_t i = 0; i < m_jobs.size(); ++i)
            if (m_jobs[i].get() == &job)
                m_steps[i] = several() ? Printable(job.port) + " " + text : text;
        DrawProgress();
    }

    // With m_mutex held.
    void DrawProgress() {
        if (!m_terminal)
            return;
        std::string line;
        for (const std::string& step : m_steps)
            if (!step.empty())
                line += (line.empty() ? "" : " | ") + step;
        ComplainText("\r\033[K" + line);
        m_progressShown = !line.empty();
    }
    void EraseProgress() {
        if (m_terminal && m_progressShown)
            ComplainText("\r\033[K");
        m_progressShown = false;
    }
    void ClearProgress() {
        std::lock_guard lock(m_mutex);
        for (std::string& step : m_steps)
            step.clear();
        EraseProgress();
    }

    // "2400 EVEN: 3, 7, 200; 9600 NONE: 1", or "none".
    std::string FoundText(const PortScan& job) const {
        std::string text;
        std::optional<std::size_t> setting;
        for (const SweepFound& found : job.sweep->found()) {
            if (found.setting != setting)
                text += (setting ? "; " : "") + LineName(SettingsOf(job)[found.setting]) + ": ";
            else
                text += ", ";
            text += std::to_string(found.address);
            setting = found.setting;
        }
        return text.empty() ? "none" : text;
    }

    // After the sweep: what each port found and what the line asked for, and the status.
    Result Status() {
        // A port whose output failed stops the others, which is no stop from outside.
        const bool stopped =
            m_interrupted || (!m_firstFound && !m_outputFailed && AnyInterrupted());
        Result status = Result::NoReply;
        bool port_failed = false;
        bool any_found = false;
        for (const auto& job : m_jobs) {
            const Sweep& sweep = *job->sweep;
            any_found = any_found || !sweep.found().empty();
            if (!port_failed && Lost(*job)) {
                status = job->result;
                port_failed = true;
            }
            const std::string who = "scan of " + Printable(job->port) + ": ";
            if (stopped) {
                std::string where;
                if (job->at) {
                    where = " at " + LineName(SettingsOf(*job)[job->at->setting]);
                    if (job->at->kind == SweepAsk::Kind::Address)
                        where += ", address " + std::to_string(job->at->address);
                }
                Complain(who + "interrupted" + where + "; meters found: " + FoundText(*job));
                continue;
            }
            if (Lost(*job))
                continue;
            if (sweep.found().empty() && !m_firstFound) {
                std::string error = "no meter answered at any of the " +
                                    std::to_string(SettingsOf(*job).size()) + " settings";
                std::string said;
                if (job->gateway) {
                    said = "; the gateway answered itself: " + job->gateway_text;
                    if (status == Result::NoReply)
                        status = *job->gateway;
                }
                Complain(error + " on " + Printable(job->port) + said);
                error += said;
                if (m_scan.json) {
                    Record record = Base(*job, SettingsOf(*job).back());
                    record.result = job->gateway.value_or(Result::NoReply);
                    record.error = error;
                    Print(record.Json());
                }
            }
            if (!m_plan.addresses.empty()) {
                std::string waits;
                for (const Sweep::SettingWait& at : sweep.address_waits())
                    waits += (waits.empty() ? " (" : "; ") +
                             LineName(SettingsOf(*job)[at.setting]) + ": the last waited " +
                             std::to_string(at.wait.count()) + " ms";
                if (!waits.empty())
                    waits += ")";
                Complain(who + std::to_string(sweep.found().size()) + " meters found (" +
                         FoundText(*job) + "); " + Probed(sweep) +
                         std::to_string(sweep.addresses_asked()) + " addresses asked" + waits +
                         "; " + std::to_string(static_cast<long long>(job->line_ms)) +
                         " ms of waits and replies");
            }
        }
        if (m_outputFailed) {
            Complain("the output could not be written: " + m_out.FailureText());
            return Result::Failed;
        }
        if (stopped)
            return Result::Interrupted;
        if (port_failed)
            return status;
        // With no meter found, the gateway's own answer says more than no reply.
        return any_found ? Result::Ok : status;
    }

    // "9 settings probed, 1 live, ", or without the probe "9 settings, ".
    static std::string Probed(const Sweep& sweep) {
        if (!sweep.plan().probe)
            return std::to_string(sweep.live_settings()) + " settings, ";
        return std::to_string(sweep.probes()) + " settings probed, " +
               std::to_string(sweep.live_settings()) + " live, ";
    }

    // The settings the port's sweep tries.
    static const std::vector<LineSetting>& SettingsOf(const PortScan& job) {
        return job.sweep->plan().settings;
    }

    static bool Lost(const PortScan& job) {
        return job.result == Result::PortFailed || job.result == Result::Failed;
    }

    bool AnyInterrupted() const {
        for (const auto& job : m_jobs)
            if (job->result == Result::Interrupted)
                return true;
        return false;
    }

    const ScanInvocation& m_scan;
    const SweepPlan& m_plan;
    const bool m_terminal;
    const bool m_stepLines;
    std::vector<std::unique_ptr<PortScan>> m_jobs;
    StopAll m_stop;
    std::atomic<bool> m_interrupted{false};
    std::atomic<bool> m_firstFound{false};
    std::atomic<std::size_t> m_nextJob{0};
    std::atomic<bool> m_outputFailed{false};
    std::atomic<std::size_t> m_found{0};
    std::mutex m_mutex;  // stdout, stderr and the progress line
    Output m_out{STDOUT_FILENO};
    std::vector<std::string> m_steps;  // each port's step, for the progress line
    bool m_progressShown = false;
};

}  // namespace

Result RunScan(const ScanInvocation& scan) {
    return Scan(scan).Run();
}

}  // namespace korvane::cli
