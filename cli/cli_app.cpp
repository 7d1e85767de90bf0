#include "cli/cli_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/batch/batch.h"
#include "cli/exchange.h"
#include "cli/failure_text.h"
#include "cli/json_line.h"
#include "cli/meter_link.h"
#include "cli/meter_request.h"
#include "cli/output.h"
#include "cli/record.h"
#include "meter/address_list.h"
#include "meter/frame_codec.h"
#include "meter/traffic.h"
#include "platform/comm/port_list.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

void Complain(const std::string& message) {
    std::fprintf(stderr, "korvane-cli: %s\n", message.c_str());
}

// The unit of what a command reads or sets; empty where it has none.
std::string_view UnitOf(MeterCommand tag) {
    switch (tag) {
        case MC_READ_ENERGY:
            return "kWh";
        case MC_READ_CYCLE_TIME:
        case MC_SET_CYCLE_TIME:
            return "s";
        case MC_READ_BAUD_RATE:
        case MC_SET_BAUD_RATE:
            return "baud";
        default:
            return {};
    }
}

// The scan's progress on stderr: one line rewritten in place on a terminal, a line per
// step otherwise (a log file keeps them all).
class Progress {
public:
    enum class Where { Always, TerminalOnly };
    explicit Progress(Where where = Where::Always)
        : m_quiet(where == Where::TerminalOnly && !m_terminal) {}

    void Show(const std::string& text) {
        if (m_quiet)
            return;
        if (m_terminal)
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
        else
            std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        m_shown = true;
    }
    void Clear() {
        if (m_terminal && m_shown)
            std::fputs("\r\033[K", stderr);
        m_shown = false;
    }

private:
    const bool m_terminal = ::isatty(STDERR_FILENO) == 1;
    const bool m_quiet;
    bool m_shown = false;
};

std::string LineName(std::uint32_t baud, LineParity parity) {
    return std::to_string(baud) + " " + std::string(LineParityName(parity));
}

class Runner {
public:
    explicit Runner(const Invocation& inv) : m_inv(inv), m_o(inv.options) {}

    // The action's status; when the output could not be written, a warning on stderr, and
    // status 1 unless the meter was sent something (so a script can tell a set that
    // happened from one that did not).
    int Run() {
        const int status = RunAction();
        if (!m_out.failed())
            return status;
        Complain("the output could not be written: " + m_out.FailureText());
        return m_touched ? status : kExitFailure;
    }

private:
    int RunAction() {
        if (m_inv.action == Action::Ports)
            return Ports();
        m_out.SetStopFd(m_link.StopFd());
        const LineParity parity =
            m_inv.action == Action::Scan ? m_o.scan_parities.front() : m_o.parity;
        const std::uint32_t baud = m_inv.action == Action::Scan ? m_o.scan_bauds.front() : m_o.baud;
        // listen prints frames as the silence between them ends them.
        const auto delivery = m_inv.action == Action::Listen ? MeterLink::Delivery::AtSilence
                                                             : MeterLink::Delivery::AsTheyCome;
        if (const auto failure = m_link.Open(m_o.port, baud, parity, delivery)) {
            Complain(Printable(failure->message));
            if (m_o.json) {
                Record record = Base(baud, parity);
                if (m_inv.action == Action::Command)
                    record.address = m_o.addresses.empty() ? 1 : m_o.addresses.front();
                record.exit_code = kExitPort;
                record.error = failure->message;
                m_out.Line(record.Json());
            }
            return kExitPort;
        }
        if (m_o.echo)
            m_link.NoteEcho();
        switch (m_inv.action) {
            case Action::Listen:
                return Listen();
            case Action::Scan:
                return Scan();
            default:
                return Repeat();
        }
    }

    // What a line of this command says before its results.
    Record Base(std::uint32_t baud, LineParity parity) const {
        Record record;
        record.port = m_o.port;
        record.baud = baud;
        record.parity = parity;
        record.command = m_inv.action == Action::Listen ? "listen"
                         : m_inv.action == Action::Scan ? "scan"
                                                        : m_inv.name;
        return record;
    }

    // A text line, after the time when --timestamps asks for it.
    bool Say(const std::string& text) {
        return m_out.Line(m_o.timestamps ? TimeStamp() + "  " + text : text);
    }

    // Each port as the dialog lists it, with what sysfs tells of its adapter, then the
    // stable names of /dev/serial/by-id with the ports they lead to.
    int Ports() {
        const platform::PortList list = platform::ListPorts();
        if (!list.directory_refused.empty())
            Complain("virtual ports left out: " + Printable(list.directory_refused));
        if (!list.readable) {
            Complain(
                "the port list cannot be read (neither the port directory nor /sys/class/tty)");
            return kExitFailure;
        }
        for (const platform::PortEntry& port : list.ports) {
            const bool virtual_port = port.kind == platform::PortKind::kVirtual;
            std::string line;
            if (m_o.json) {
                line = JsonLine()
                           .Add("time", TimeStamp())
                           .Add("name", port.name)
                           .Add("path", port.path)
                           .Add("kind", virtual_port ? "virtual" : "hardware")
                           .Add("maker", port.adapter.maker)
                           .Add("product", port.adapter.product)
                           .Add("serial", port.adapter.serial)
                           .Text();
            } else {
                line = port.name;
                for (const std::string* text :
                     {&port.adapter.maker, &port.adapter.product, &port.adapter.serial})
                    if (!text->empty())
                        line += "  " + *text;
                if (virtual_port)
                    line += "  (virtual port)";
            }
            if (!m_out.Line(line))
                return kExitFailure;
        }
        for (const platform::StableName& stable : platform::ListStableNames()) {
            const std::string line = m_o.json ? JsonLine()
                                                    .Add("time", TimeStamp())
                                                    .Add("name", stable.name)
                                                    .Add("path", stable.target)
                                                    .Add("kind", "by-id")
                                                    .Text()
                                              : stable.name + " -> " + stable.target;
            if (!m_out.Line(line))
                return kExitFailure;
        }
        if (list.ports.empty())
            Complain("no serial ports");
        return kExitOk;
    }

    // The request for each meter of --address in turn; the raw bytes of send.
    std::optional<std::vector<Chunk>> Requests() const {
        if (m_inv.action != Action::Command)
            return std::vector<Chunk>{m_inv.bytes};
        std::vector<Chunk> requests;
        const auto add = [&](const std::optional<CommandRequest>& built) {
            if (built)
                requests.emplace_back(built->Bytes().begin(), built->Bytes().end());
            return built.has_value();
        };
        if (m_o.addresses.empty())
            return add(BuildCommandRequest(m_inv.tag, "1", m_inv.value)) ? std::optional(requests)
                                                                         : std::nullopt;
        for (const std::uint8_t address : m_o.addresses)
            if (!add(RequestTo(m_inv.tag, address, m_inv.value)))
                return std::nullopt;
        return requests;
    }

    // The command once, or --repeat times --interval apart, each time for every meter of
    // --address. The status is that of the first exchange that failed, or 0.
    int Repeat() {
        const auto requests = Requests();
        if (!requests) {
            Complain("no request for " + m_inv.name);
            return kExitFailure;
        }
        const std::uint32_t timeout = Timeout(m_inv.tag, m_o.baud, m_o.parity);
        int status = kExitOk;
        auto next = Clock::now();
        for (std::uint32_t run = 0; m_o.repeat == 0 || run < m_o.repeat; ++run) {
            if (run > 0) {
                next += std::chrono::milliseconds(m_o.interval_ms);
                if (next < Clock::now())
                    next = Clock::now();
                // Whatever arrives between two polls is no reply to either.
                MeterLink::Event::Kind kind;
                while ((kind = m_link.Wait(next).kind) == MeterLink::Event::Kind::Received) {
                }
                if (kind == MeterLink::Event::Kind::Interrupted)
                    return Interrupted();
                if (kind == MeterLink::Event::Kind::Gone) {
                    Complain("port " + Printable(m_o.port) + ": " + kPortGone);
                    return kExitFailure;
                }
            }
            for (const Chunk& bytes : *requests) {
                m_touched = true;
                const Outcome outcome = Exchange(m_link, m_inv.tag, bytes, timeout);
                if (outcome.code == kExitInterrupted)
                    return Interrupted();
                if (status == kExitOk)
                    status = outcome.code;
                if (!Report(outcome, timeout))
                    return m_out.stopped() ? Interrupted() : status;
                if (outcome.code == kExitFailure)
                    return status;  // the port cannot go on
            }
        }
        return status;
    }

    // --timeout, or the reply's own time-out at this setting.
    std::uint32_t Timeout(MeterCommand tag, std::uint32_t baud, LineParity parity) const {
        if (m_o.timeout_ms)
            return *m_o.timeout_ms;
        return static_cast<std::uint32_t>(ReplyTimeout(tag, baud, parity).count());
    }

    // A stop signal: the normal end of an endless --repeat; anything else was cut short.
    int Interrupted() {
        const bool endless =
            (m_inv.action == Action::Command || m_inv.action == Action::Send) && m_o.repeat == 0;
        if (endless)
            return kExitOk;
        Complain("interrupted");
        return kExitInterrupted;
    }

    // What the result of a meter command shows: a value as the dialog shows it, the reply's
    // hex for raw bytes, and for the commands that only succeed or fail, a word.
    std::string Shown(const Outcome& outcome) const {
        if (m_inv.tag == MC_NONE || outcome.value)
            return outcome.text;
        if (outcome.code == kExitOk)
            return std::string(kDoneText);
        return outcome.code == kExitRefused ? std::string(kRefusedText) : "";
    }

    Record RecordOf(const Outcome& outcome, std::uint32_t timeout) const {
        Record record = Base(m_o.baud, m_o.parity);
        if (!outcome.request.empty())
            record.address = outcome.request[0];
        record.exit_code = outcome.code;
        if (outcome.value && m_inv.tag == MC_READ_PARITY)
            record.value = outcome.text;
        else if (outcome.value)
            record.value = *outcome.value;
        else if (m_inv.tag == MC_SET_PARITY)
            record.value = m_inv.value;
        else if (!m_inv.value.empty())
            record.value = static_cast<double>(std::stoul(m_inv.value));
        record.unit = UnitOf(m_inv.tag);
        record.text = Shown(outcome);
        record.request = FrameHex(outcome.request);
        record.reply = FrameHex(outcome.received);
        record.elapsed_ms = outcome.elapsed_ms;
        record.error = FailureText(outcome, timeout);
        return record;
    }

    // False when stdout takes no more. A single command says what went wrong on stderr;
    // a repeated one, or one for a list of meters, says it in its own line on stdout, so
    // that one log holds every attempt.
    bool Report(const Outcome& outcome, std::uint32_t timeout) {
        const std::string error = FailureText(outcome, timeout);
        const bool logging = m_o.repeat != 1 || m_o.addresses.size() > 1;
        if (!error.empty() && (!logging || m_o.json)) {
            const std::string who = m_inv.tag == MC_NONE
                                        ? "port " + Printable(m_o.port)
                                        : "meter " + std::to_string(outcome.request[0]);
            Complain(who + ", " + m_inv.name + ": " + error);
        }
        if (m_o.json)
            return m_out.Line(RecordOf(outcome, timeout).Json());
        const std::string shown = Shown(outcome);
        if (m_o.addresses.size() > 1)
            return Say("meter " + std::to_string(outcome.request[0]) + ": " +
                       (shown.empty() ? error : shown));
        if (!shown.empty())
            return Say(shown);
        return !logging || Say(error);
    }

    int Listen() {
        for (;;) {
            const MeterLink::Event event = m_link.Wait(std::nullopt);
            if (event.kind == MeterLink::Event::Kind::Gone) {
                Complain("port " + Printable(m_o.port) + ": " + kPortGone);
                return kExitFailure;
            }
            if (event.kind != MeterLink::Event::Kind::Received)
                return kExitOk;  // interrupted: the normal end of listening
            for (const Chunk& chunk : event.chunks) {
                Record record = Base(m_o.baud, m_o.parity);
                record.reply = FrameHex(chunk);
                const bool printed = m_o.json ? m_out.Line(record.Json())
                                              : m_out.Line(record.time + "  " + record.reply);
                if (!printed)
                    return m_out.stopped() ? kExitOk : kExitFailure;
            }
        }
    }

    // Every setting gets a read of the meter number, by broadcast or from each address of
    // --addresses, and one reply time-out at most for each; the port is set to each
    // setting in turn rather than reopened. Without --all it ends after the first setting
    // at which a meter answered.
    int Scan() {
        const bool polling = !m_o.scan_addresses.empty();
        const std::vector<std::uint8_t> targets =
            polling ? m_o.scan_addresses : std::vector<std::uint8_t>{kBroadcastAddress};
        const std::size_t total = m_o.scan_bauds.size() * m_o.scan_parities.size();
        std::size_t tried = 0, found = 0;
        // A poll of many addresses would fill a log with a line for each.
        Progress progress(polling ? Progress::Where::TerminalOnly : Progress::Where::Always);
        for (const std::uint32_t baud : m_o.scan_bauds) {
            for (const LineParity parity : m_o.scan_parities) {
                const std::string name = LineName(baud, parity);
                ++tried;
                if (tried > 1 && !m_link.Reconfigure(baud, parity)) {
                    progress.Clear();
                    // An adapter pulled out between two settings ends the scan; the
                    // settings after it were never tried.
                    if (GetLastError() == ERROR_BAD_COMMAND) {
                        Complain("port " + Printable(m_o.port) + ": " + kPortGone);
                        return kExitFailure;
                    }
                    Complain("port " + Printable(m_o.port) + " cannot be set to " + name);
                    continue;
                }
                const std::uint32_t timeout = Timeout(MC_READ_METER_NUMBER, baud, parity);
                const std::size_t found_before = found;
                for (std::size_t i = 0; i < targets.size(); ++i) {
                    std::string step =
                        "scan " + std::to_string(tried) + "/" + std::to_string(total) + ": " + name;
                    if (polling)
                        step += ", address " + std::to_string(targets[i]) + " (" +
                                std::to_string(i + 1) + "/" + std::to_string(targets.size()) + ")";
                    progress.Show(step + " ...");
                    const auto request = RequestTo(MC_READ_METER_NUMBER, targets[i], "");
                    m_touched = true;
                    const Outcome outcome =
                        Exchange(m_link, MC_READ_METER_NUMBER, request->Bytes(), timeout);
                    if (outcome.code == kExitInterrupted) {
                        progress.Clear();
                        return Interrupted();
                    }
                    if (outcome.code == kExitFailure) {
                        progress.Clear();
                        Complain("port " + Printable(m_o.port) + ": " + outcome.problem);
                        return kExitFailure;
                    }
                    if (outcome.code != kExitOk) {
                        progress.Show(step + ": " + FailureText(outcome, timeout));
                        continue;
                    }
                    progress.Clear();
                    ++found;
                    if (!PrintFound(baud, parity, outcome))
                        return m_out.stopped() ? Interrupted() : kExitOk;
                }
                if (found > found_before && !m_o.all)
                    return kExitOk;
            }
        }
        progress.Clear();
        if (found == 0) {
            const std::string error =
                "no meter answered at any of the " + std::to_string(total) + " settings";
            Complain(error + " on " + Printable(m_o.port));
            if (m_o.json) {
                Record record = Base(m_o.scan_bauds.back(), m_o.scan_parities.back());
                record.exit_code = kExitNoReply;
                record.error = error;
                m_out.Line(record.Json());
            }
            return kExitNoReply;
        }
        return kExitOk;
    }

    bool PrintFound(std::uint32_t baud, LineParity parity, const Outcome& outcome) {
        if (!m_o.json)
            return Say(LineName(baud, parity) + "  meter number " + outcome.text);
        Record record = Base(baud, parity);
        record.address = outcome.request[0];
        record.value = outcome.value.value_or(0.0);
        record.text = outcome.text;
        record.request = FrameHex(outcome.request);
        record.reply = FrameHex(outcome.received);
        record.elapsed_ms = outcome.elapsed_ms;
        return m_out.Line(record.Json());
    }

    const Invocation& m_inv;
    const Options& m_o;
    Output m_out{STDOUT_FILENO};
    bool m_touched = false;  // a request has been sent
    MeterLink m_link;
};

}  // namespace

int Run(const Invocation& invocation) {
    // A batch has a link per port, on threads of its own.
    if (invocation.action == Action::Batch)
        return RunBatch(invocation);
    return Runner(invocation).Run();
}

}  // namespace korvane::cli
