#include "cli/cli_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "cli/batch.h"
#include "cli/exchange.h"
#include "cli/failure_text.h"
#include "cli/json_line.h"
#include "cli/meter_link.h"
#include "cli/meter_request.h"
#include "meter/address_list.h"
#include "meter/frame_codec.h"
#include "meter/traffic.h"
#include "platform/comm/port_list.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

// Lines on stdout are flushed one by one, so a pipe sees each as soon as it is known.
bool Print(const std::string& line) {
    return std::fputs((line + "\n").c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

void Complain(const std::string& message) {
    std::fprintf(stderr, "korvane-cli: %s\n", message.c_str());
}

// Local wall-clock time to the millisecond, "2024-05-01T14:03:07.250".
std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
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

    int Run() {
        if (m_inv.action == Action::Ports)
            return Ports();
        const LineParity parity =
            m_inv.action == Action::Scan ? m_o.scan_parities.front() : m_o.parity;
        const std::uint32_t baud = m_inv.action == Action::Scan ? m_o.scan_bauds.front() : m_o.baud;
        const auto failure = m_link.Open(m_o.port, baud, parity);
        if (failure) {
            Complain(failure->message);
            if (m_o.json)
                Print(JsonLine()
                          .Add("port", m_o.port)
                          .Add("error", failure->message)
                          .Add("status", kExitPort)
                          .Text());
            return kExitPort;
        }
        switch (m_inv.action) {
            case Action::Listen:
                return Listen();
            case Action::Scan:
                return Scan();
            default:
                return Repeat();
        }
    }

private:
    // Each port as the dialog lists it, with what sysfs tells of its adapter.
    int Ports() {
        const platform::PortList list = platform::ListPorts();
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
            if (!Print(line))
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
                    Complain("port " + m_o.port + ": " + kPortGone);
                    return kExitFailure;
                }
            }
            for (const Chunk& bytes : *requests) {
                m_link.DiscardInput();
                const Outcome outcome = Exchange(m_link, m_inv.tag, bytes, timeout);
                if (outcome.code == kExitInterrupted)
                    return Interrupted();
                if (!Report(outcome, timeout))
                    return kExitFailure;
                if (status == kExitOk)
                    status = outcome.code;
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

    int Interrupted() {
        Complain("interrupted");
        return kExitInterrupted;
    }

    // False when stdout can take no more.
    bool Report(const Outcome& outcome, std::uint32_t timeout) {
        const std::string who = m_inv.tag == MC_NONE
                                    ? "port " + m_o.port
                                    : "meter " + std::to_string(outcome.request[0]);
        const std::string error = FailureText(outcome, timeout);
        if (!error.empty())
            Complain(who + ", " + m_inv.name + ": " + error);
        if (!m_o.json && m_o.addresses.size() > 1) {
            // A list of meters gets a line for each, so a gap shows which one it is.
            return Print("meter " + std::to_string(outcome.request[0]) + ": " +
                         (outcome.text.empty() ? error : outcome.text));
        }
        if (!m_o.json)
            return outcome.text.empty() || Print(outcome.text);

        JsonLine line;
        line.Add("port", m_o.port).Add("command", m_inv.name);
        if (m_inv.tag != MC_NONE)
            line.Add("address", int{outcome.request[0]});
        line.Add("request", FrameHex(outcome.request))
            .Add("meaning", DescribeRequest(outcome.request).text)
            .Add("reply", FrameHex(outcome.received));
        if (!outcome.echo.empty())
            line.Add("echo", FrameHex(outcome.echo));
        line.Add("verdict", outcome.verdict);
        if (!outcome.text.empty())
            line.Add("text", outcome.text);
        if (outcome.value)
            line.AddFloat("value", static_cast<float>(*outcome.value));
        if (outcome.exception)
            line.Add("exception", *outcome.exception);
        if (!error.empty())
            line.Add("error", error);
        line.Add("status", outcome.code).AddMillis("elapsed_ms", outcome.elapsed_ms);
        return Print(line.Text());
    }

    int Listen() {
        for (;;) {
            const MeterLink::Event event = m_link.Wait(std::nullopt);
            if (event.kind == MeterLink::Event::Kind::Gone) {
                Complain("port " + m_o.port + ": " + kPortGone);
                return kExitFailure;
            }
            if (event.kind != MeterLink::Event::Kind::Received)
                return kExitOk;  // interrupted: the normal end of listening
            for (const Chunk& chunk : event.chunks) {
                const std::string stamp = TimeStamp();
                const bool printed = m_o.json ? Print(JsonLine()
                                                          .Add("port", m_o.port)
                                                          .Add("time", stamp)
                                                          .Add("received", FrameHex(chunk))
                                                          .Text())
                                              : Print(stamp + "  " + FrameHex(chunk));
                if (!printed)
                    return kExitFailure;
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
                    Complain("port " + m_o.port + " cannot be set to " + name);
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
                    m_link.DiscardInput();
                    const Outcome outcome =
                        Exchange(m_link, MC_READ_METER_NUMBER, request->Bytes(), timeout);
                    if (outcome.code == kExitInterrupted) {
                        progress.Clear();
                        return Interrupted();
                    }
                    if (outcome.code == kExitFailure) {
                        progress.Clear();
                        Complain("port " + m_o.port + ": " + outcome.problem);
                        return kExitFailure;
                    }
                    if (outcome.code != kExitOk) {
                        progress.Show(step + ": " + FailureText(outcome, timeout));
                        continue;
                    }
                    progress.Clear();
                    ++found;
                    if (!PrintFound(baud, parity, outcome))
                        return kExitFailure;
                }
                if (found > found_before && !m_o.all)
                    return kExitOk;
            }
        }
        progress.Clear();
        if (found == 0) {
            Complain("no meter answered on " + m_o.port + " at any of the " +
                     std::to_string(total) + " settings");
            return kExitNoReply;
        }
        return kExitOk;
    }

    bool PrintFound(std::uint32_t baud, LineParity parity, const Outcome& outcome) {
        if (!m_o.json)
            return Print(LineName(baud, parity) + "  meter number " + outcome.text);
        JsonLine line;
        line.Add("port", m_o.port).Add("baud", baud).Add("parity", LineParityName(parity));
        if (!m_o.scan_addresses.empty())
            line.Add("address", int{outcome.request[0]});
        return Print(line.Add("text", outcome.text)
                         .AddFloat("value", static_cast<float>(outcome.value.value_or(0.0)))
                         .Add("request", FrameHex(outcome.request))
                         .Add("reply", FrameHex(outcome.received))
                         .AddMillis("elapsed_ms", outcome.elapsed_ms)
                         .Text());
    }

    const Invocation& m_inv;
    const Options& m_o;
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
