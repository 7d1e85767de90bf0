// korvane-cli settings: a meter's settings (number, baud rate, parity, cycle time, and its
// energy for the record) saved to a small file, compared with a meter, and written to a
// meter in batch's order, which keeps it reachable (cli/batch/row.h), then read back.
//
// The file, one setting a line, '#' starting a comment:
//   # korvane-cli settings of meter 1 on /dev/ttyUSB0 at 9600 NONE, 2024-05-01T14:03:07.250+02:00
//   number=1
//   baud=9600
//   parity=NONE
//   cycle=3
//   energy=123.45
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/batch/row.h"
#include "cli/batch/row_link.h"
#include "cli/commands/command_run.h"
#include "cli/output/failure_text.h"
#include "cli/output/printable.h"
#include "meter/address_list.h"
#include "meter/csv.h"
#include "meter/reply_decoder.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

// A settings file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxSettingsBytes = 64 << 10;

// The settings in the order they are read, saved and compared.
struct SettingRow {
    std::string_view key;
    MeterCommand read;
    bool restored;  // energy is kept for the record only
};

constexpr SettingRow kSettings[] = {
    {"number", MC_READ_METER_NUMBER, true}, {"baud", MC_READ_BAUD_RATE, true},
    {"parity", MC_READ_PARITY, true},       {"cycle", MC_READ_CYCLE_TIME, true},
    {"energy", MC_READ_ENERGY, false},
};

// A meter's settings as texts: whole numbers, the parity's name, the energy as read.
struct Settings {
    std::string values[std::size(kSettings)];

    std::string& operator[](std::size_t i) { return values[i]; }
    const std::string& operator[](std::size_t i) const { return values[i]; }
};

bool ReadSettingsWords(std::span<const std::string_view> words, Invocation& inv,
                       std::string* error) {
    const auto fail = [&](std::string reason) {
        *error = std::move(reason);
        return false;
    };
    if (words.empty() || (words[0] != "save" && words[0] != "diff" && words[0] != "restore"))
        return fail("settings needs save, diff or restore" +
                    (words.empty() ? std::string() : ", not " + Quoted(words[0])));
    inv.name = "settings " + std::string(words[0]);
    if (words.size() != 2)
        return fail(inv.name + " needs one file: FILE");
    if (inv.options.addresses.size() > 1 ||
        (!inv.options.addresses.empty() && inv.options.addresses[0] == kBroadcastAddress))
        return fail(inv.name +
                    " is for one meter at its own address: give --address one "
                    "address from 1 to 255");
    if (words[0] != "restore" && inv.options.yes)
        return fail("--yes does not go with " + inv.name);
    if (words[0] == "restore" && !inv.options.yes)
        return fail(inv.name +
                    " changes the meter's settings, its line settings among them; add "
                    "--yes");
    inv.file = words[1];
    return true;
}

// The settings in a file; nullopt with the reason, naming the line.
std::optional<Settings> ReadSettingsFile(const std::string& path, std::string* error) {
    const std::optional<std::string> text = ReadSmallFile(path, kMaxSettingsBytes, error);
    if (!text) {
        *error = Printable(path) + ": " + *error;
        return std::nullopt;
    }
    std::istringstream in(*text);
    Settings settings;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string_view text = TrimBlanks(line);
        if (text.empty() || text.front() == '#')
            continue;
        const std::string where = Printable(path) + ": line " + std::to_string(number) + ": ";
        const std::size_t eq = text.find('=');
        const std::string_view key = TrimBlanks(text.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(eq + 1));
        const auto row = std::find_if(std::begin(kSettings), std::end(kSettings),
                                      [&](const SettingRow& r) { return r.key == key; });
        if (eq == std::string_view::npos || row == std::end(kSettings)) {
            *error = where + Quoted(text) + " is not number=, baud=, parity=, cycle= or energy=";
            return std::nullopt;
        }
        const std::size_t i = static_cast<std::size_t>(row - std::begin(kSettings));
        bool good = true;
        std::string checked(value);
        switch (row->read) {
            case MC_READ_METER_NUMBER:
                good = ParseWhole(value, 1, 255).has_value();
                break;
            case MC_READ_BAUD_RATE:
                good = ParseLineSpeed(value).has_value();
                break;
            case MC_READ_PARITY: {
                const auto parity = ParseLineParity(value);
                good = parity.has_value();
                if (good)
                    checked = LineParityName(*parity);
                break;
            }
            case MC_READ_CYCLE_TIME:
                good = ParseWhole(value, 0, 255).has_value();
                break;
            default:
                break;
        }
        if (!good) {
            *error = where + Quoted(value) + " is no " + std::string(row->key) + " a meter takes";
            return std::nullopt;
        }
        settings[i] = checked;
    }
    for (std::size_t i = 0; i < std::size(kSettings); ++i)
        if (kSettings[i].restored && settings[i].empty()) {
            *error = Printable(path) + ": no " + std::string(kSettings[i].key) + "= line";
            return std::nullopt;
        }
    return settings;
}

// A reading as the file holds it: "9600", not the dialog's "9600.".
std::string FileText(MeterCommand tag, const Outcome& outcome) {
    if (tag == MC_READ_PARITY || !outcome.value)
        return outcome.text;
    if (tag == MC_READ_ENERGY) {
        std::string text = outcome.text;
        if (!text.empty() && text.back() == '.')
            text.pop_back();
        return text;
    }
    return std::to_string(std::llround(*outcome.value));
}

class SettingsRun {
public:
    explicit SettingsRun(const Invocation& inv)
        : m_run(inv),
          m_inv(inv),
          m_o(inv.options),
          m_link(m_run.session),
          m_address(m_o.addresses.empty() ? 1 : m_o.addresses.front()),
          m_line{m_o.baud, m_o.parity} {}

    Result Run() {
        std::optional<Settings> file;
        if (m_inv.name != "settings save") {
            std::string error;
            file = ReadSettingsFile(m_inv.file, &error);
            if (!file) {
                Complain(error);
                return Result::Usage;
            }
        }
        if (!m_run.Open(m_o.baud, m_o.parity, PortSession::Delivery::AsTheyCome, m_address))
            return m_run.Unopened();
        if (m_inv.name == "settings save")
            return m_run.Finish(Save());
        if (m_inv.name == "settings diff")
            return m_run.Finish(Diff(*file));
        return m_run.Finish(Restore(*file));
    }

private:
    // Every setting of the meter at m_address, at the port's present line; nullopt when
    // one cannot be read, said.
    std::optional<Settings> ReadMeter(Result* result) {
        Settings settings;
        for (std::size_t i = 0; i < std::size(kSettings); ++i) {
            const MeterCommand tag = kSettings[i].read;
            const std::uint32_t timeout = m_run.Timeout(tag, m_line.baud, m_line.parity);
            m_run.touched = true;
            const Outcome outcome = m_link.Ask(tag, m_address, "", timeout);
            if (outcome.result != Result::Ok) {
                *result = outcome.result;
                const std::string error = FailureText(outcome, timeout);
                Complain("meter " + std::to_string(m_address) + ", read " +
                         std::string(kSettings[i].key) + ": " + error);
                if (m_o.json)
                    Line(i, {}, error, outcome.result);
                return std::nullopt;
            }
            settings[i] = FileText(tag, outcome);
        }
        return settings;
    }

    // One setting's line: "baud: 9600", or with --json its record.
    bool Line(std::size_t i, const std::string& value, const std::string& text,
              Result result = Result::Ok) {
        const SettingRow& row = kSettings[i];
        if (!m_o.json)
            return m_run.Say(std::string(row.key) + ": " + text);
        Record record = m_run.Base(m_line.baud, m_line.parity);
        record.address = m_address;
        record.command = m_inv.name + " " + std::string(row.key);
        record.result = result;
        if (!value.empty())
            record.value =
                row.read == MC_READ_PARITY
                    ? std::variant<std::monostate, double, std::string, NumberText>(value)
                    : NumberText{value};
        if (const MeterCommandInfo* info = FindCommand(row.read))
            record.unit = info->unit;
        if (result == Result::Ok)
            record.text = text;
        else
            record.error = text;
        return m_run.out.Line(record.Json());
    }

    Result Save() {
        Result result = Result::Ok;
        const std::optional<Settings> meter = ReadMeter(&result);
        if (!meter)
            return result;
        std::string text = "# korvane-cli settings of meter " + std::to_string(m_address) + " on " +
                           Printable(m_o.port) + " at " + std::to_string(m_line.baud) + " " +
                           std::string(LineParityName(m_line.parity)) + ", " + TimeStamp() + "\n";
        for (std::size_t i = 0; i < std::size(kSettings); ++i)
            text += std::string(kSettings[i].key) + "=" + (*meter)[i] + "\n";
        // Written beside the file and renamed over it, so a failed save leaves any older one.
        const std::string partial = m_inv.file + ".partial";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << text;
            out.close();
            if (!out || std::rename(partial.c_str(), m_inv.file.c_str()) != 0) {
                std::remove(partial.c_str());
                Complain(Printable(m_inv.file) + ": cannot be written");
                return Result::Failed;
            }
        }
        for (std::size_t i = 0; i < std::size(kSettings); ++i)
            if (!Line(i, (*meter)[i], (*meter)[i]))
                return Result::Failed;
        return Result::Ok;
    }

    // Each setting of the file beside the meter's; the energy is shown, not compared.
    // differs: how many settings differ.
    Result Compare(const Settings& file, const Settings& meter, std::size_t* differs) {
        *differs = 0;
        for (std::size_t i = 0; i < std::size(kSettings); ++i) {
            const bool same = file[i] == meter[i];
            std::string text = meter[i];
            if (!kSettings[i].restored)
                text += file[i].empty() ? "" : " (file " + file[i] + ", not compared)";
            else if (!same)
                text += " (file " + file[i] + ")";
            else
                text += " (same)";
            *differs += kSettings[i].restored && !same;
            if (!Line(i, meter[i], text))
                return Result::Failed;
        }
        return Result::Ok;
    }

    Result Diff(const Settings& file) {
        Result result = Result::Ok;
        const std::optional<Settings> meter = ReadMeter(&result);
        if (!meter)
            return result;
        std::size_t differs = 0;
        result = Compare(file, *meter, &differs);
        if (result == Result::Ok && !m_o.json)
            return m_run.Say(differs == 0 ? "the meter holds the file's settings"
                                          : std::to_string(differs) + " setting(s) differ")
                       ? Result::Ok
                       : Result::Failed;
        return result;
    }

    Result Restore(const Settings& file) {
        Result result = Result::Ok;
        const std::optional<Settings> meter = ReadMeter(&result);
        if (!meter)
            return result;
        // Only what differs is written, in batch's order: cycle, number, then the line
        // settings last, the port following the meter.
        PlanRow row;
        row.address = m_address;
        const auto differs = [&](std::size_t i) { return file[i] != (*meter)[i]; };
        if (differs(0))
            row.number = static_cast<std::uint8_t>(*ParseWhole(file[0], 1, 255));
        if (differs(1))
            row.baud = *ParseLineSpeed(file[1]);
        if (differs(2))
            row.parity = *ParseLineParity(file[2]);
        if (differs(3))
            row.cycle = static_cast<std::uint8_t>(*ParseWhole(file[3], 0, 255));
        const LineSetting present = m_line;
        const RowEnd end = CommissionRow(m_link, row, present, m_line, m_o.timeout_ms);
        if (end.kind == RowEnd::Kind::Interrupted) {
            Complain("interrupted");
            return Result::Interrupted;
        }
        if (end.kind == RowEnd::Kind::Gone)
            return m_run.Gone(m_line.baud, m_line.parity, end.result.detail);
        if (end.result.status != "ok") {
            Complain("meter " + std::to_string(m_address) + ": " + end.result.detail);
            return Result::Failed;
        }
        // Everything read back where the meter now is.
        m_address = row.FinalAddress();
        const std::optional<Settings> now = ReadMeter(&result);
        if (!now)
            return result;
        std::size_t left = 0;
        result = Compare(file, *now, &left);
        if (result != Result::Ok)
            return result;
        const std::string written = end.result.written.empty() ? "nothing" : end.result.written;
        if (left != 0) {
            Complain("meter " + std::to_string(m_address) + ": " + std::to_string(left) +
                     " setting(s) still differ after writing " + written);
            return Result::Failed;
        }
        return m_o.json || m_run.Say("restored: wrote " + written +
                                     "; the meter holds the file's "
                                     "settings, now at " +
                                     std::to_string(m_line.baud) + " " +
                                     std::string(LineParityName(m_line.parity)))
                   ? Result::Ok
                   : Result::Failed;
    }

    CommandRun m_run;
    const Invocation& m_inv;
    const Options& m_o;
    SessionRowLink m_link;
    std::uint8_t m_address;
    LineSetting m_line;  // what the port is set to
};

Result RunSettings(const Invocation& inv) {
    return SettingsRun(inv).Run();
}

}  // namespace

extern const Subcommand kSettingsCommand = {
    .name = "settings",
    .synopsis = "settings save|diff FILE | restore FILE --yes",
    .summary = "save a meter's settings, compare or restore them",
    .options = {Opt::Port, Opt::Baud, Opt::Parity, Opt::Address, Opt::Timeout, Opt::Echo,
                Opt::Timestamps, Opt::Json, Opt::Yes},
    .read = ReadSettingsWords,
    .run = RunSettings,
};

}  // namespace korvane::cli
