// The meter commands (read, set, relay, clear-energy, init-meter) and send: a request for
// each meter of --address in turn, once or --repeat times.
#include <algorithm>
#include <chrono>
#include <string>

#include "cli/commands/command_run.h"
#include "cli/output/failure_text.h"
#include "cli/session/exchange.h"
#include "cli/session/meter_request.h"
#include "meter/address_list.h"
#include "meter/frame_codec.h"
#include "meter/framing.h"
#include "meter/printable.h"
#include "platform/comm/net/network_port.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

struct CommandName {
    std::string_view verb;
    std::string_view what;
    MeterCommand tag;
};

constexpr CommandName kCommands[] = {
    {"read", "energy", MC_READ_ENERGY},    {"read", "number", MC_READ_METER_NUMBER},
    {"read", "baud", MC_READ_BAUD_RATE},   {"read", "parity", MC_READ_PARITY},
    {"read", "cycle", MC_READ_CYCLE_TIME}, {"set", "number", MC_SET_METER_NUMBER},
    {"set", "baud", MC_SET_BAUD_RATE},     {"set", "parity", MC_SET_PARITY},
    {"set", "cycle", MC_SET_CYCLE_TIME},   {"relay", "trip", MC_RELAY_TRIP},
    {"relay", "close", MC_RELAY_CLOSE},    {"clear-energy", "", MC_CLEAR_ENERGY},
    {"init-meter", "", MC_INIT_METER},
};

bool ReadSetValue(MeterCommand tag, std::string_view what, std::string_view text, Invocation& inv,
                  std::string* error) {
    const auto bad = [&](const std::string& expected) {
        *error = "set " + std::string(what) + ": " + Quoted(text) + " is not " + expected;
        return false;
    };
    if (tag == MC_SET_PARITY) {
        const auto parity = ParseLineParity(text);
        if (!parity)
            return bad("a parity (NONE, EVEN or ODD)");
        inv.value = LineParityName(*parity);
        return true;
    }
    const MeterCommandInfo& info = *FindCommand(tag);
    const auto n = ParseWhole(text, info.lowest, info.highest);
    if (!n)
        return bad(tag == MC_SET_BAUD_RATE ? "a line speed from " + std::to_string(info.lowest) +
                                                 " to " + std::to_string(info.highest)
                                           : "a whole number from " + std::to_string(info.lowest) +
                                                 " to " + std::to_string(info.highest));
    inv.value = std::to_string(*n);
    return true;
}

bool ReadMeterCommand(std::span<const std::string_view> args, Invocation& inv, std::string* error) {
    const std::string verb = inv.name;
    const auto fail = [&](std::string reason) {
        *error = std::move(reason);
        return false;
    };
    const CommandName* found = nullptr;
    std::string choices;
    for (const CommandName& c : kCommands) {
        if (c.verb != verb)
            continue;
        choices.append(choices.empty() ? "" : "|").append(c.what);
        if (c.what.empty() || (!args.empty() && args[0] == c.what))
            found = &c;
    }
    if (!found)
        return fail(verb + " needs one of " + choices +
                    (args.empty() ? "" : ", not " + Quoted(args[0])));
    const std::size_t used = found->what.empty() ? 0 : 1;
    const bool takes_value = verb == "set";
    if (takes_value && args.size() == used)
        return fail("set " + std::string(found->what) + " needs a value");
    const std::size_t expected = used + (takes_value ? 1 : 0);
    if (args.size() > expected)
        return fail(verb + (used ? " " + std::string(found->what) : "") + ": unexpected " +
                    Quoted(args[expected]));
    if (takes_value && !ReadSetValue(found->tag, found->what, args[used], inv, error))
        return false;
    const std::string name = verb + (used ? " " + std::string(found->what) : "");
    // What cannot be undone, or leaves the meter out of reach, is done only when asked for
    // twice.
    if (!inv.options.yes) {
        const MeterCommandInfo& info = *FindCommand(found->tag);
        if (!info.irreversible.empty())
            return fail(name + " " + std::string(info.irreversible) + "; add --yes");
        const std::vector<std::uint8_t>& addresses = inv.options.addresses;
        if (info.shape != RequestShape::Read && addresses.size() == 1 &&
            addresses[0] == kBroadcastAddress)
            return fail(name +
                        " to address 0 reaches every meter on the line at once, and no "
                        "meter answers a broadcast to say it took it; add --yes");
        if (found->tag == MC_SET_METER_NUMBER && inv.value == "0")
            return fail(
                "set number 0 gives the meter the broadcast address, to which it "
                "answers nothing: it could no longer be asked anything; add --yes");
        if (found->tag == MC_SET_BAUD_RATE && !ParseLineSpeed(inv.value))
            return fail("set baud " + inv.value +
                        " leaves the meter at a speed no port can be set to here, so it could "
                        "not be reached again; add --yes");
    }
    inv.tag = found->tag;
    inv.name = name;
    return true;
}

bool ReadSend(std::span<const std::string_view> args, Invocation& inv, std::string* error) {
    std::string text;
    for (const auto arg : args)
        text += std::string(arg) + " ";
    const auto bytes = ParseHex(text, error);
    if (!bytes) {
        *error = "send: " + *error;
        return false;
    }
    inv.bytes = *bytes;
    if (inv.options.crc)
        AppendCrc(inv.bytes);
    return true;
}

// What the result of a meter command shows: a value as the dialog shows it, the reply's
// hex for raw bytes, and for the commands that only succeed or fail, a word.
std::string Shown(const Invocation& inv, const Outcome& outcome) {
    if (inv.tag == MC_NONE || outcome.value)
        return outcome.text;
    if (outcome.result == Result::Ok)
        return std::string(kDoneText);
    if (outcome.result == Result::Sent)
        return std::string(kSentText);
    return outcome.result == Result::Refused ? std::string(kRefusedText) : "";
}

class Repeated {
public:
    explicit Repeated(const Invocation& inv) : m_run(inv), m_inv(inv), m_o(inv.options) {}

    Result Run() {
        if (!m_run.Open(
                m_o.baud, m_o.parity, PortSession::Delivery::AsTheyCome,
                m_inv.tag == MC_NONE
                    ? std::nullopt
                    : std::optional<int>(m_o.addresses.empty() ? 1 : m_o.addresses.front())))
            return m_run.Unopened();
        return m_run.Finish(Repeat());
    }

private:
    // The request for each meter of --address in turn; the raw bytes of send.
    std::optional<std::vector<Chunk>> Requests() const {
        if (m_inv.tag == MC_NONE)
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
    // --address. The result is that of the first exchange that failed, or Ok.
    Result Repeat() {
        const auto requests = Requests();
        if (!requests) {
            Complain("no request for " + m_inv.name);
            return Result::Failed;
        }
        const std::uint32_t timeout = m_run.Timeout(m_inv.tag, m_o.baud, m_o.parity);
        Result status = Result::Ok;
        auto next = Clock::now();
        for (std::uint32_t run = 0; m_o.repeat == 0 || run < m_o.repeat; ++run) {
            if (run > 0) {
                next = std::max(next + std::chrono::milliseconds(m_o.interval_ms), Clock::now());
                const Link::Event::Kind kind = m_run.PauseUntil(next);
                if (kind == Link::Event::Kind::Interrupted)
                    return Interrupted();
                if (kind == Link::Event::Kind::Gone)
                    return m_run.Gone(m_o.baud, m_o.parity);
            }
            for (const Chunk& bytes : *requests) {
                m_run.touched = true;
                const Outcome outcome = Exchange(m_run.session, m_inv.tag, bytes, timeout);
                if (outcome.result == Result::Interrupted)
                    return Interrupted();
                if (status == Result::Ok)
                    status = outcome.result;
                if (!Report(outcome, timeout))
                    return m_run.out.stopped() ? Interrupted() : status;
                if (outcome.result == Result::Failed)
                    return status;  // the port cannot go on
            }
        }
        return status;
    }

    // A stop signal: the normal end of an endless --repeat; anything else was cut short.
    Result Interrupted() {
        if (m_o.repeat == 0)
            return Result::Ok;
        Complain("interrupted");
        return Result::Interrupted;
    }

    Record RecordOf(const Outcome& outcome, std::uint32_t timeout) const {
        Record record = m_run.Base(m_o.baud, m_o.parity);
        if (!outcome.request.empty())
            record.address = outcome.request[0];
        record.result = outcome.result;
        if (outcome.value && m_inv.tag == MC_READ_PARITY)
            record.value = outcome.text;
        else if (outcome.value)
            record.value = *outcome.value;
        else if (m_inv.tag == MC_SET_PARITY)
            record.value = m_inv.value;
        else if (!m_inv.value.empty())
            record.value = static_cast<double>(std::stoul(m_inv.value));
        if (const MeterCommandInfo* info = FindCommand(m_inv.tag))
            record.unit = info->unit;
        record.text = Shown(m_inv, outcome);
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
            return m_run.out.Line(RecordOf(outcome, timeout).Json());
        const std::string shown = Shown(m_inv, outcome);
        if (m_o.addresses.size() > 1)
            return m_run.Say("meter " + std::to_string(outcome.request[0]) + ": " +
                             (shown.empty() ? error : shown));
        if (!shown.empty())
            return m_run.Say(shown);
        return !logging || m_run.Say(error);
    }

    CommandRun m_run;
    const Invocation& m_inv;
    const Options& m_o;
};

Result RunRepeated(const Invocation& inv) {
    // A Modbus TCP gateway takes requests, not bytes: raw bytes that make no frame would
    // never leave, and the wait for their reply would end as no reply.
    if (inv.tag == MC_NONE && platform::ReachOf(inv.options.port).frames_only &&
        !meter::RtuUnframe(inv.bytes)) {
        Complain("send: " + Printable(inv.options.port) +
                 " passes whole Modbus RTU frames only (address, function, data and CRC; "
                 "--crc adds the CRC); nothing was sent");
        return Result::Usage;
    }
    return Repeated(inv).Run();
}

// What a meter command takes.
constexpr OptionSet kExchangeOptions = {Opt::Port,    Opt::Baud,       Opt::Parity,
                                        Opt::Timeout, Opt::Repeat,     Opt::Interval,
                                        Opt::Echo,    Opt::Timestamps, Opt::Json};
constexpr OptionSet kMeterOptions = kExchangeOptions | OptionSet{Opt::Address};
constexpr OptionSet kConfirmedOptions = kMeterOptions | OptionSet{Opt::Yes};

constexpr Subcommand MeterCommandRow(std::string_view name, std::string_view synopsis,
                                     std::string_view summary, OptionSet options) {
    return {.name = name,
            .synopsis = synopsis,
            .summary = summary,
            .options = options,
            .read = ReadMeterCommand,
            .run = RunRepeated};
}

}  // namespace

extern const Subcommand kReadCommand = MeterCommandRow(
    "read", "read energy|number|baud|parity|cycle", "read a value from the meter", kMeterOptions);
extern const Subcommand kSetCommand = MeterCommandRow(
    "set", "set number|baud|parity|cycle VALUE", "write a value to the meter", kConfirmedOptions);
extern const Subcommand kClearEnergyCommand =
    MeterCommandRow("clear-energy", "clear-energy --yes", "set the energy to 0", kConfirmedOptions);
extern const Subcommand kRelayCommand =
    MeterCommandRow("relay", "relay trip --yes | relay close", "open or close the meter's relay",
                    kConfirmedOptions);
extern const Subcommand kInitMeterCommand = MeterCommandRow(
    "init-meter", "init-meter --yes", "reset the meter to its start-up values", kConfirmedOptions);
extern const Subcommand kSendCommand = {
    .name = "send",
    .synopsis = "send [--crc] HEX...",
    .summary = "send raw bytes, print the reply as hex",
    .options = kExchangeOptions | OptionSet{Opt::Crc},
    .read = ReadSend,
    .run = RunRepeated,
};

}  // namespace korvane::cli
