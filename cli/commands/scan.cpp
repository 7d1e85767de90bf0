// scan: the line settings at which a meter answers. Every setting gets a read of the meter
// number, by broadcast or from each address of --addresses, and one reply time-out at most
// for each; the port is set to each setting in turn rather than reopened. Without --all it
// ends after the first setting at which a meter answered.
#include <unistd.h>

#include <cstdio>

#include "cli/commands/command_run.h"
#include "cli/output/failure_text.h"
#include "cli/session/exchange.h"
#include "cli/session/meter_request.h"
#include "meter/address_list.h"
#include "meter/frame_codec.h"
#include "meter/printable.h"
#include "platform/comm/net/network_port.h"
#include "platform/win32/win32.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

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
        ComplainText(m_terminal ? "\r\033[K" + text : text + "\n");
        m_shown = true;
    }
    void Clear() {
        if (m_terminal && m_shown)
            ComplainText("\r\033[K");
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

class Scan {
public:
    explicit Scan(const Invocation& inv) : m_run(inv), m_o(inv.options) {}

    Result Run() {
        // Through a raw serial server or a Modbus TCP gateway the line runs at the server's
        // own speed: only the addresses are scanned, at the one setting the port is given.
        if (!platform::ReachOf(m_o.port).sets_line) {
            m_bauds = {m_o.baud};
            m_parities = {m_o.parity};
            Complain("the line speed of " + Printable(m_o.port) +
                     " is the server's: no baud rate or parity is tried, only the meter");
        }
        if (!m_run.Open(m_bauds.front(), m_parities.front(), PortSession::Delivery::AsTheyCome))
            return Result::PortFailed;
        return m_run.Finish(Settings());
    }

private:
    Result Interrupted() {
        Complain("interrupted");
        return Result::Interrupted;
    }

    Result Settings() {
        const bool polling = !m_o.scan_addresses.empty();
        const std::vector<std::uint8_t> targets =
            polling ? m_o.scan_addresses : std::vector<std::uint8_t>{kBroadcastAddress};
        const std::size_t total = m_bauds.size() * m_parities.size();
        std::size_t tried = 0, found = 0;
        // A poll of many addresses would fill a log with a line for each.
        Progress progress(polling ? Progress::Where::TerminalOnly : Progress::Where::Always);
        for (const std::uint32_t baud : m_bauds) {
            for (const LineParity parity : m_parities) {
                const std::string name = LineName(baud, parity);
                ++tried;
                if (tried > 1 && !m_run.session.Reconfigure(baud, parity)) {
                    progress.Clear();
                    // An adapter pulled out between two settings ends the scan; the
                    // settings after it were never tried.
                    if (GetLastError() == ERROR_BAD_COMMAND)
                        return m_run.Gone(baud, parity);
                    Complain("port " + Printable(m_o.port) + " cannot be set to " + name);
                    continue;
                }
                const std::uint32_t timeout = m_run.Timeout(MC_READ_METER_NUMBER, baud, parity);
                const std::size_t found_before = found;
                for (std::size_t i = 0; i < targets.size(); ++i) {
                    std::string step =
                        "scan " + std::to_string(tried) + "/" + std::to_string(total) + ": " + name;
                    if (polling)
                        step += ", address " + std::to_string(targets[i]) + " (" +
                                std::to_string(i + 1) + "/" + std::to_string(targets.size()) + ")";
                    progress.Show(step + " ...");
                    const auto request = RequestTo(MC_READ_METER_NUMBER, targets[i], "");
                    m_run.touched = true;
                    const Outcome outcome =
                        Exchange(m_run.session, MC_READ_METER_NUMBER, request->Bytes(), timeout);
                    if (outcome.result == Result::Interrupted) {
                        progress.Clear();
                        return Interrupted();
                    }
                    if (outcome.result == Result::Failed) {
                        progress.Clear();
                        return m_run.Gone(baud, parity, outcome.problem);
                    }
                    if (outcome.result != Result::Ok) {
                        progress.Show(step + ": " + FailureText(outcome, timeout));
                        continue;
                    }
                    progress.Clear();
                    ++found;
                    if (!PrintFound(baud, parity, outcome))
                        return m_run.out.stopped() ? Interrupted() : Result::Ok;
                }
                if (found > found_before && !m_o.all)
                    return Result::Ok;
            }
        }
        progress.Clear();
        if (found > 0)
            return Result::Ok;
        const std::string error =
            "no meter answered at any of the " + std::to_string(total) + " settings";
        Complain(error + " on " + Printable(m_o.port));
        if (m_o.json) {
            Record record = m_run.Base(m_bauds.back(), m_parities.back());
            record.result = Result::NoReply;
            record.error = error;
            m_run.out.Line(record.Json());
        }
        return Result::NoReply;
    }

    bool PrintFound(std::uint32_t baud, LineParity parity, const Outcome& outcome) {
        if (!m_o.json)
            return m_run.Say(LineName(baud, parity) + "  meter number " + outcome.text);
        Record record = m_run.Base(baud, parity);
        record.address = outcome.request[0];
        record.value = outcome.value.value_or(0.0);
        record.text = outcome.text;
        record.request = FrameHex(outcome.request);
        record.reply = FrameHex(outcome.received);
        record.elapsed_ms = outcome.elapsed_ms;
        return m_run.out.Line(record.Json());
    }

    CommandRun m_run;
    const Options& m_o;
    std::vector<std::uint32_t> m_bauds = m_o.scan_bauds;
    std::vector<LineParity> m_parities = m_o.scan_parities;
};

Result RunScan(const Invocation& inv) {
    return Scan(inv).Run();
}

}  // namespace

extern const Subcommand kScanCommand = {
    .name = "scan",
    .synopsis = "scan",
    .summary = "find the line settings of a meter",
    .options = {Opt::Port, Opt::Bauds, Opt::Parities, Opt::Addresses, Opt::All, Opt::Timeout,
                Opt::Echo, Opt::Timestamps, Opt::Json},
    .read = NoWords,
    .run = RunScan,
};

}  // namespace korvane::cli
