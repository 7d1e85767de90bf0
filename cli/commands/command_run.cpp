#include "cli/commands/command_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/session/exchange.h"
#include "meter/printable.h"

namespace korvane::cli {

using meter::Printable;

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit,
                                         std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) {
            *error = "it is larger than " + std::to_string(limit >> 10) + " KiB";
            return std::nullopt;
        }
    }
    if (in.bad()) {
        *error = "it cannot be read";
        return std::nullopt;
    }
    return text;
}

CommandRun::CommandRun(const Invocation& invocation)
    : inv(invocation), o(invocation.options), out(STDOUT_FILENO) {
    out.SetStopFd(session.StopFd());
    StopMessagesWith(session.StopFd());
}

bool CommandRun::Open(std::uint32_t baud, LineParity parity, PortSession::Delivery delivery,
                      std::optional<int> address) {
    const auto failure = session.Open(o.port, baud, parity, delivery);
    if (!failure) {
        if (o.echo)
            session.NoteEcho();
        return true;
    }
    // The connect a stop gave up says so, and the stop is what happened.
    Complain(Printable(failure->message));
    if (failure->interrupted)
        Complain("interrupted");
    if (o.json) {
        Record record = Base(baud, parity);
        record.address = address;
        record.result = failure->interrupted ? Result::Interrupted : Result::PortFailed;
        record.error = failure->message;
        out.Line(record.Json());
    }
    return false;
}

Record CommandRun::Base(std::uint32_t baud, LineParity parity) const {
    Record record;
    record.port = o.port;
    record.baud = baud;
    record.parity = parity;
    record.command = inv.name;
    return record;
}

bool CommandRun::Say(const std::string& text) {
    return out.Line(o.timestamps ? TimeStamp() + "  " + text : text);
}

std::uint32_t CommandRun::Timeout(meter::MeterCommand tag, std::uint32_t baud,
                                  LineParity parity) const {
    if (o.timeout_ms)
        return *o.timeout_ms;
    return static_cast<std::uint32_t>(DefaultReplyTimeout(o.port, tag, baud, parity).count());
}

Link::Event::Kind CommandRun::PauseUntil(Clock::time_point until) {
    return session.WaitOut(until);
}

Result CommandRun::Gone(std::uint32_t baud, LineParity parity, const std::string& reason) {
    Complain("port " + Printable(o.port) + ": " + reason);
    if (o.json) {
        Record record = Base(baud, parity);
        record.result = Result::Failed;
        record.error = reason;
        out.Line(record.Json());
    }
    return Result::Failed;
}

Result CommandRun::Finish(Result result) {
    if (!out.failed())
        return result;
    Complain("the output could not be written: " + out.FailureText());
    return touched ? result : Result::Failed;
}

}  // namespace korvane::cli
