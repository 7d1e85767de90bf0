// What every subcommand on one port shares: its session, its lines on stdout, and the
// words for what went wrong on stderr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_line/options.h"
#include "cli/output/record.h"
#include "cli/output/stdout_lines.h"
#include "cli/session/exchange.h"
#include "cli/session/port_session.h"

namespace korvane::cli {

// The whole of a small file a command reads (a register map, a settings file), or nullopt
// with the reason: it cannot be opened or read (a folder, say), or it is larger than limit.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit,
                                         std::string* error);

class CommandRun {
public:
    explicit CommandRun(const Invocation& invocation);

    // Opens --port at this setting; on failure says why (and in a JSON line with --json,
    // for meter address when given) and returns false.
    bool Open(std::uint32_t baud, LineParity parity, PortSession::Delivery delivery,
              std::optional<int> address = std::nullopt);
    // The status of an Open that failed: a stop that came meanwhile is an interruption.
    Result Unopened() const {
        return session.interrupted() ? Result::Interrupted : Result::PortFailed;
    }

    // What a line of this command says before its results.
    Record Base(std::uint32_t baud, LineParity parity) const;
    // A text line, after the time when --timestamps asks for it; false when stdout takes
    // no more.
    bool Say(const std::string& text);
    // --timeout, or the reply's own time-out at this setting.
    std::uint32_t Timeout(meter::MeterCommand tag, std::uint32_t baud, LineParity parity) const;
    // Waits until `until` (now, when that has passed), dropping whatever arrives, which is
    // no reply to the requests before or after: TimedOut, or Interrupted or Gone.
    Link::Event::Kind PauseUntil(Clock::time_point until);
    // The port went away (or failed, for the reason given) while the port was at this
    // setting: said on stderr, and with --json in a line of its own; the result.
    Result Gone(std::uint32_t baud, LineParity parity, const std::string& reason = kPortGone);
    // The run's result; when the output could not be written, a warning on stderr, and
    // Failed unless the meter was sent something (so a script can tell a set that happened
    // from one that did not).
    Result Finish(Result result);

    const Invocation& inv;
    const Options& o;
    Output out;
    PortSession session;
    bool touched = false;  // a request has been sent
};

}  // namespace korvane::cli
