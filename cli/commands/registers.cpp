// korvane-cli registers: any holding or input register of any Modbus device, read, written
// or polled from a register map as the type it holds (meter/registers.h), for each meter of
// --address in turn.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/command_run.h"
#include "cli/output/failure_text.h"
#include "cli/output/printable.h"
#include "cli/session/exchange.h"
#include "meter/framing.h"
#include "meter/register_map.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

// Far more than any device's map holds; a larger file is no map.
constexpr std::size_t kMaxMapBytes = 4 << 20;

// One request of a pass: the registers it reads (or writes), and how its values are shown.
struct Item {
    RegisterSpec desc;         // the registers of one value
    std::uint16_t values = 1;  // read: values of desc one after another
    std::string label;         // before the value on a text line; empty: none
    bool with_unit = false;    // the unit follows the value on a text line
};

bool Fail(std::string* error, std::string reason) {
    *error = std::move(reason);
    return false;
}

// An option that the action does not take, by name; empty when all go with it.
std::string Stray(const Invocation& inv,
                  std::initializer_list<std::pair<Opt, const char*>> not_taken) {
    for (const auto& [option, name] : not_taken)
        if (inv.given.Has(option))
            return name;
    return {};
}

bool ReadRegisters(std::span<const std::string_view> words, Invocation& inv, std::string* error) {
    const Options& o = inv.options;
    if (words.empty() || (words[0] != "read" && words[0] != "write" && words[0] != "poll"))
        return Fail(error, "registers needs read, write or poll" +
                               (words.empty() ? std::string() : ", not " + Quoted(words[0])));
    const std::string action(words[0]);
    inv.name = "registers " + action;
    const auto stray = [&](std::initializer_list<std::pair<Opt, const char*>> not_taken) {
        const std::string name = Stray(inv, not_taken);
        if (!name.empty())
            *error = name + " does not go with " + inv.name;
        return !name.empty();
    };
    const std::size_t wanted = action == "read" ? 2 : action == "write" ? 3 : 1;
    if (words.size() > std::max<std::size_t>(wanted, 2) ||
        (action != "poll" && words.size() < wanted))
        return Fail(error, action == "poll"   ? "registers poll takes one map file at most"
                           : action == "read" ? "registers read needs one register: ADDR"
                                              : "registers write needs a register and a value: "
                                                "ADDR VALUE");
    if (action == "poll") {
        if (stray({{Opt::Count, "--count"},
                   {Opt::Input, "--input"},
                   {Opt::Type, "--type"},
                   {Opt::Order, "--order"},
                   {Opt::Single, "--single"},
                   {Opt::Multiple, "--multiple"},
                   {Opt::Yes, "--yes"}}))
            return false;
        if (words.size() == 2)
            inv.file = words[1];
        return true;
    }
    const std::optional<std::uint16_t> first = ParseRegisterNumber(words[1]);
    if (!first)
        return Fail(error, inv.name + ": " + Quoted(words[1]) +
                               " is not a register from 0 to 65535 (0xFFFF)");
    RegisterSpec& desc = inv.reg;
    desc.first = *first;
    desc.type = o.type;
    desc.order = o.order;
    desc.function = o.input ? FC_READ_INPUT : FC_READ_HOLDING;
    if (action == "read") {
        if (stray({{Opt::Single, "--single"}, {Opt::Multiple, "--multiple"}, {Opt::Yes, "--yes"}}))
            return false;
        if (desc.type == RegisterType::Hex)
            desc.count = o.count;
        const std::uint32_t registers =
            std::uint32_t{desc.Registers()} * (desc.type == RegisterType::Hex ? 1 : o.count);
        if (registers > kMaxReadRegisters)
            return Fail(error, inv.name + ": " + std::to_string(registers) +
                                   " registers are more than one request reads (125)");
        if (desc.first + registers > 0x10000)
            return Fail(error, inv.name + ": the registers run past 0xFFFF");
        return true;
    }
    if (stray(
            {{Opt::Count, "--count"}, {Opt::Input, "--input (input registers cannot be written)"}}))
        return false;
    if (desc.type == RegisterType::Hex) {
        const auto digits = std::count_if(words[2].begin(), words[2].end(),
                                          [](char c) { return c != ' ' && c != '\t'; });
        desc.count =
            static_cast<std::uint16_t>(std::clamp<long>(digits / 4, 1, kMaxWriteRegisters));
    }
    const auto data = EncodeRegisterValue(desc, words[2], error);
    if (!data)
        return Fail(error, inv.name + ": " + *error);
    if (!BuildRegisterWritePdu(desc.first, *data, o.write, error))
        return Fail(error, inv.name + ": " + *error);
    if (desc.first + data->size() / 2 > 0x10000)
        return Fail(error, inv.name + ": the registers run past 0xFFFF");
    if (!o.yes)
        return Fail(error, inv.name + " changes the device's register " +
                               RegisterNumberText(desc.first) + "; add --yes");
    inv.value = std::string(words[2]);
    inv.data = *data;
    return true;
}

// What a write shows for the device's answer, as a set does.
std::string WrittenText(const Outcome& outcome) {
    switch (outcome.result) {
        case Result::Ok:
            return std::string(kDoneText);
        case Result::Sent:
            return std::string(kSentText);
        case Result::Refused:
            return std::string(kRefusedText);
        default:
            return {};
    }
}

class RegisterRun {
public:
    explicit RegisterRun(const Invocation& inv)
        : m_run(inv), m_inv(inv), m_o(inv.options), m_write(inv.name == "registers write") {}

    Result Run() {
        if (!Items())
            return Result::Usage;
        if (!m_run.Open(m_o.baud, m_o.parity, PortSession::Delivery::AsTheyCome,
                        m_o.addresses.empty() ? 1 : m_o.addresses.front()))
            return m_run.Unopened();
        return m_run.Finish(Passes());
    }

private:
    // What each pass asks; false when a map cannot be used.
    bool Items() {
        if (m_inv.name != "registers poll") {
            m_items.push_back({m_inv.reg,
                               static_cast<std::uint16_t>(
                                   m_inv.reg.type == RegisterType::Hex || m_write ? 1 : m_o.count),
                               {},
                               false});
            return true;
        }
        std::vector<RegisterSpec> map;
        if (m_inv.file.empty()) {
            map = MeterRegisterMap(MapNames::English);
        } else {
            std::string error;
            const std::optional<std::string> text = ReadSmallFile(m_inv.file, kMaxMapBytes, &error);
            if (!text) {
                Complain(Printable(m_inv.file) + ": " + error + "; nothing was sent");
                return false;
            }
            const std::optional<RegisterMap> read = ReadRegisterMap(*text, &error);
            if (!read) {
                Complain(Printable(m_inv.file) + ": " + error);
                return false;
            }
            // A bad row is named and left out; nothing is sent for it.
            for (const RegisterMapProblem& problem : read->problems)
                Complain(Printable(m_inv.file) + ": " + problem.message);
            for (const RegisterMapRow& row : read->rows)
                map.push_back(row.desc);
            if (map.empty()) {
                Complain(Printable(m_inv.file) + ": no register to poll");
                return false;
            }
        }
        for (const RegisterSpec& desc : map)
            m_items.push_back(
                {desc, 1, desc.name.empty() ? RegisterNumberText(desc.first) : desc.name, true});
        return true;
    }

    std::vector<std::uint8_t> Request(const Item& item, std::uint8_t address) const {
        if (m_write) {
            std::string error;
            return *BuildRegisterWrite(address, item.desc.first, m_inv.data, m_o.write, &error);
        }
        return BuildRegisterRead(address, Block(item));
    }

    // The registers of all the item's values as one request reads them.
    static RegisterSpec Block(const Item& item) {
        if (item.values == 1)
            return item.desc;
        RegisterSpec block = item.desc;
        block.type = RegisterType::Hex;
        block.order = ByteOrder::ABCD;
        block.count = static_cast<std::uint16_t>(item.desc.Registers() * item.values);
        return block;
    }

    // Poll: until interrupted unless --repeat says otherwise; read and write: --repeat.
    std::uint32_t PassCount() const {
        return m_inv.name == "registers poll" && !m_inv.given.Has(Opt::Repeat) ? 0 : m_o.repeat;
    }

    Result Passes() {
        const std::uint32_t passes = PassCount();
        const std::vector<std::uint8_t> addresses =
            m_o.addresses.empty() ? std::vector<std::uint8_t>{1} : m_o.addresses;
        Result status = Result::Ok;
        auto next = Clock::now();
        for (std::uint32_t pass = 0; passes == 0 || pass < passes; ++pass) {
            if (pass > 0) {
                next = std::max(next + std::chrono::milliseconds(m_o.interval_ms), Clock::now());
                const Link::Event::Kind kind = m_run.PauseUntil(next);
                if (kind == Link::Event::Kind::Interrupted)
                    return Interrupted(passes);
                if (kind == Link::Event::Kind::Gone)
                    return m_run.Gone(m_o.baud, m_o.parity);
            }
            for (const std::uint8_t address : addresses)
                for (const Item& item : m_items) {
                    const std::vector<std::uint8_t> request = Request(item, address);
                    const std::uint32_t timeout =
                        m_o.timeout_ms.value_or(static_cast<std::uint32_t>(
                            ReplyTimeoutOf(RegisterReplyLength(request), m_o.baud, m_o.parity)
                                .count()));
                    m_run.touched = true;
                    const Outcome outcome = ExchangeRegisters(
                        m_run.session, m_write ? item.desc : Block(item), request, timeout);
                    if (outcome.result == Result::Interrupted)
                        return Interrupted(passes);
                    if (status == Result::Ok)
                        status = outcome.result;
                    if (!Report(item, outcome, timeout))
                        return m_run.out.stopped() ? Interrupted(passes) : status;
                    if (outcome.result == Result::Failed)
                        return status;  // the port cannot go on
                }
        }
        return status;
    }

    // A stop signal: the normal end of an endless poll; anything else was cut short.
    Result Interrupted(std::uint32_t passes) {
        if (passes == 0)
            return Result::Ok;
        Complain("interrupted");
        return Result::Interrupted;
    }

    // The value of each of the item's registers a read reply holds; one for a write.
    std::vector<RegisterValue> Values(const Item& item, const Outcome& outcome) const {
        if (m_write)
            return {DecodeRegisterValue(item.desc, m_inv.data)};
        if (item.values == 1)
            return {{outcome.text, outcome.value}};
        // After the echo: address, function, byte count, then the registers.
        const std::span<const std::uint8_t> data =
            std::span(outcome.received).subspan(outcome.echo.size() + 3);
        const std::size_t size = 2 * std::size_t{item.desc.Registers()};
        std::vector<RegisterValue> values;
        for (std::size_t i = 0; i < item.values; ++i)
            values.push_back(DecodeRegisterValue(item.desc, data.subspan(i * size, size)));
        return values;
    }

    Record RecordOf(const RegisterSpec& desc, const Outcome& outcome, const RegisterValue* value,
                    std::uint32_t timeout) const {
        Record record = m_run.Base(m_o.baud, m_o.parity);
        record.address = outcome.request.empty() ? 0 : outcome.request[0];
        record.register_number = RegisterNumberText(desc.first);
        record.type = RegisterTypeName(desc.type);
        record.order = ByteOrderName(desc.order);
        record.result = outcome.result;
        if (value) {
            if (value->number)
                record.value = NumberText{value->text};
            else
                record.value = value->text;
        }
        record.unit = desc.unit;
        if (m_write)
            record.text = WrittenText(outcome);
        else if (value)
            record.text = value->text;
        record.request = FrameHex(outcome.request);
        record.reply = FrameHex(outcome.received);
        record.elapsed_ms = outcome.elapsed_ms;
        record.error = FailureText(outcome, timeout);
        return record;
    }

    std::string Prefix(const Item& item, std::uint8_t address, std::uint16_t first,
                       bool several) const {
        std::string prefix;
        if (m_o.addresses.size() > 1)
            prefix = "meter " + std::to_string(address);
        std::string label = item.label;
        if (several)
            label = RegisterNumberText(first);
        if (!label.empty())
            prefix.append(prefix.empty() ? "" : " ").append(label);
        return prefix.empty() ? prefix : prefix + ": ";
    }

    // False when stdout takes no more. As for the meter commands: a single read or write
    // says what went wrong on stderr; a poll, a repeated one or one for several meters
    // says it in its own line on stdout too, so that one log holds every attempt.
    bool Report(const Item& item, const Outcome& outcome, std::uint32_t timeout) {
        const std::string error = FailureText(outcome, timeout);
        const std::uint8_t address = outcome.request.empty() ? 0 : outcome.request[0];
        const bool logging = PassCount() != 1 || m_o.addresses.size() > 1 || m_items.size() > 1;
        if (!error.empty() && (!logging || m_o.json))
            Complain("meter " + std::to_string(address) + ", " + m_inv.name + " " +
                     RegisterNumberText(item.desc.first) + ": " + error);
        // A broadcast write is sent, and no reply is to come.
        const bool ok = outcome.result == Result::Ok || outcome.result == Result::Sent;
        const std::vector<RegisterValue> values =
            ok || m_write ? Values(item, outcome) : std::vector<RegisterValue>{};
        if (m_o.json) {
            if (values.empty() || (m_write && !ok))
                return m_run.out.Line(
                    RecordOf(item.desc, outcome, values.empty() ? nullptr : &values[0], timeout)
                        .Json());
            for (std::size_t i = 0; i < values.size(); ++i) {
                RegisterSpec desc = item.desc;
                desc.first = static_cast<std::uint16_t>(desc.first + i * desc.Registers());
                if (!m_run.out.Line(RecordOf(desc, outcome, &values[i], timeout).Json()))
                    return false;
            }
            return true;
        }
        const std::string prefix = Prefix(item, address, item.desc.first, false);
        if (m_write && (ok || outcome.result == Result::Refused) && !logging)
            return m_run.Say(prefix + WrittenText(outcome));
        if (!ok)
            return !logging || m_run.Say(prefix + error);
        if (m_write)
            return m_run.Say(prefix + WrittenText(outcome));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto first =
                static_cast<std::uint16_t>(item.desc.first + i * item.desc.Registers());
            std::string line = Prefix(item, address, first, values.size() > 1) + values[i].text;
            if (item.with_unit && !item.desc.unit.empty())
                line += " " + item.desc.unit;
            if (!m_run.Say(line))
                return false;
        }
        return true;
    }

    CommandRun m_run;
    const Invocation& m_inv;
    const Options& m_o;
    const bool m_write;
    std::vector<Item> m_items;
};

Result RunRegisters(const Invocation& inv) {
    return RegisterRun(inv).Run();
}

}  // namespace

extern const Subcommand kRegistersCommand = {
    .name = "registers",
    .synopsis = "registers read ADDR | write ADDR VALUE --yes | poll [MAP.csv]",
    .summary = "read, write or poll any register as its type",
    .options = {Opt::Port, Opt::Baud, Opt::Parity, Opt::Address, Opt::Timeout, Opt::Repeat,
                Opt::Interval, Opt::Echo, Opt::Timestamps, Opt::Json, Opt::Count, Opt::Input,
                Opt::Type, Opt::Order, Opt::Single, Opt::Multiple, Opt::Yes},
    .read = ReadRegisters,
    .run = RunRegisters,
};

}  // namespace korvane::cli
