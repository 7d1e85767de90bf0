// Meters on one line as a plan row sees them through RowLink: each listens at its address
// and line setting and keeps its values; every request is logged with the line it went
// out at. Nothing waits: a request no meter hears is a missing reply at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/batch/row_link.h"
#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"

namespace korvane::batchtest {

using cli::LineSetting;
using cli::Outcome;
using meter::LineParity;

// It hears a request only when both address and line match the sender's, and a write can change
// either of them.
struct FakeMeter {
    std::uint8_t address = 1;
    LineSetting line = {};
    double cycle = 4;
    double energy = 123.45;
    // Writes it acknowledges but does not apply.
    std::vector<meter::MeterCommand> ignores = {};
    // Reads it answers with this value whatever it holds.
    std::optional<std::pair<meter::MeterCommand, double>> misreports = std::nullopt;
};

// The line is the sender's setting at the time of the request, not that of the meter.
struct Asked {
    meter::MeterCommand tag;
    std::uint8_t address;
    std::string value;
    LineSetting line;

    bool operator==(const Asked&) const = default;
};

// Ask logs the request, looks for a listening meter, then tries the tag as a read and after that
// as a write. Writes take effect at once: a meter moved from address 1 to 9 is silent at 1 from
// the next request on, and one given a new speed stays silent until Reconfigure follows it.
class FakeMeters final : public cli::RowLink {
public:
    explicit FakeMeters(std::vector<FakeMeter> meters) : m_meters(std::move(meters)) {}

    Outcome Ask(meter::MeterCommand tag, std::uint8_t address, const std::string& value,
                std::uint32_t timeout_ms) override {
        // Logged before anything can fail, so requests without a reply are counted too.
        asked.push_back({tag, address, value, m_line});
        timeouts.push_back(timeout_ms);
        Outcome outcome;
        // Comes before the search for a meter, so a forced result leaves every meter unchanged,
        // even for a write.
        if (next_result) {
            outcome.result = *next_result;
            outcome.problem = "the port went away";
            return outcome;
        }
        FakeMeter* meter = Listening(address);
        if (!meter)
            return outcome;  // no reply
        outcome.result = cli::Result::Ok;
        // No value from Read means that the tag is not one of its reads. It is then acknowledged
        // as a write, even if Write does not know it either.
        if (auto read = Read(*meter, tag)) {
            if (meter->misreports && meter->misreports->first == tag)
                read = meter->misreports->second;
            // Its registers hold single-precision numbers.
            outcome.value = static_cast<float>(*read);
            // Made from the narrowed number, as the value is: an energy of 123.45 is about
            // 123.449997 by then.
            outcome.text = tag == meter::MC_READ_PARITY
                               ? std::string(meter::ParityName(*read))
                               : meter::ValueText(static_cast<float>(*read));
            return outcome;
        }
        // An ignored write gets the same reply as an applied one; only reading the value back
        // tells them apart.
        outcome.text = "ok";
        if (std::find(meter->ignores.begin(), meter->ignores.end(), tag) == meter->ignores.end())
            Write(*meter, tag, value);
        return outcome;
    }

    // Moves only the sender's side; the meters keep their own lines.
    bool Reconfigure(const LineSetting& line) override {
        m_line = line;
        return true;
    }

    const FakeMeter& meter(std::size_t i) const { return m_meters[i]; }
    const LineSetting& line() const { return m_line; }

    // Entry i here and entry i of timeouts belong to the same request.
    std::vector<Asked> asked;
    std::vector<std::uint32_t> timeouts;
    std::optional<cli::Result> next_result;  // every exchange ends so from now on

private:
    // The first match answers when two meters share an address and line. The pointer stays good
    // because the list does not change size after construction.
    FakeMeter* Listening(std::uint8_t address) {
        for (FakeMeter& meter : m_meters)
            if (meter.address == address && meter.line == m_line)
                return &meter;
        return nullptr;
    }

    static std::optional<double> Read(const FakeMeter& meter, meter::MeterCommand tag) {
        switch (tag) {
            case meter::MC_READ_METER_NUMBER:
                return meter.address;
            case meter::MC_READ_BAUD_RATE:
                return meter.line.baud;
            case meter::MC_READ_PARITY:
                // Every read is passed on as a number, so parity goes out as its code, which Ask
                // turns back into a name.
                return *meter::MeterParityCode(meter::LineParityName(meter.line.parity));
            case meter::MC_READ_CYCLE_TIME:
                return meter.cycle;
            case meter::MC_READ_ENERGY:
                return meter.energy;
            default:
                return std::nullopt;
        }
    }

    static void Write(FakeMeter& meter, meter::MeterCommand tag, const std::string& value) {
        switch (tag) {
            case meter::MC_SET_METER_NUMBER:
                // The value must be a number that fits a byte: std::stoi throws on other text, and
                // the cast would turn 257 into 1.
                meter.address = static_cast<std::uint8_t>(std::stoi(value));
                break;
            case meter::MC_SET_BAUD_RATE:
                meter.line.baud = static_cast<std::uint32_t>(std::stoul(value));
                break;
            case meter::MC_SET_PARITY:
                meter.line.parity = *meter::ParseLineParity(value);
                break;
            case meter::MC_SET_CYCLE_TIME:
                meter.cycle = std::stod(value);
                break;
            default:
                break;
        }
    }

    std::vector<FakeMeter> m_meters;
    LineSetting m_line;
};

}  // namespace korvane::batchtest
