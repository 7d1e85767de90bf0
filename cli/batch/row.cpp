#include "cli/batch/row.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/output/failure_text.h"
#include "cli/session/port_session.h"
#include "meter/reply_decoder.h"
#include "meter/traffic.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

std::string LineText(const LineSetting& line) {
    return std::to_string(line.baud) + " " + std::string(LineParityName(line.parity));
}

// Where the meter can be while the row runs: its address and the line it listens at.
struct MeterPlace {
    std::uint8_t address = 1;
    LineSetting line;

    bool operator==(const MeterPlace&) const = default;
};

class RowRun {
public:
    RowRun(RowLink& link, const PlanRow& row, LineSetting& port_line,
           std::optional<std::uint32_t> timeout_ms)
        : m_link(link), m_row(row), m_portLine(port_line), m_timeout(timeout_ms) {}

    RowEnd Run(const LineSetting& present) {
        if (Locate(present) && Write() && ReadBack())
            m_end.result.status = "ok";
        return m_end;
    }

private:
    // The places in the order a run passes through them, the present one first.
    std::vector<MeterPlace> Places(const LineSetting& present) const {
        MeterPlace place{m_row.address, present};
        std::vector<MeterPlace> places = {place};
        const auto add = [&] {
            if (std::find(places.begin(), places.end(), place) == places.end())
                places.push_back(place);
        };
        place.address = m_row.number.value_or(place.address);
        add();
        place.line.parity = m_row.parity.value_or(place.line.parity);
        add();
        place.line.baud = m_row.baud.value_or(place.line.baud);
        add();
        return places;
    }

    bool Locate(const LineSetting& present) {
        const std::vector<MeterPlace> places = Places(present);
        std::string first_failure;
        for (const MeterPlace& place : places) {
            if (!SetPort(place.line))
                return false;
            std::string failure;
            const auto outcome = Ask(MC_READ_METER_NUMBER, place.address, "", &failure);
            if (outcome) {
                m_place = place;
                return true;
            }
            if (m_end.kind != RowEnd::Kind::Done)
                return false;
            if (first_failure.empty())
                first_failure = failure;
        }
        return Fail("no meter answers at address " + std::to_string(m_row.address) + ", " +
                    LineText(present) + ": " + first_failure +
                    (places.size() > 1 ? " (nor at its new settings)" : ""));
    }

    bool Write() {
        if (m_row.cycle && !Set(MC_SET_CYCLE_TIME, std::to_string(*m_row.cycle), "cycle"))
            return false;
        if (m_row.number && *m_row.number != m_place.address) {
            if (!Set(MC_SET_METER_NUMBER, std::to_string(*m_row.number), "number"))
                return false;
            m_place.address = *m_row.number;
        }
        if (m_row.parity && *m_row.parity != m_place.line.parity) {
            if (!Set(MC_SET_PARITY, std::string(LineParityName(*m_row.parity)), "parity"))
                return false;
            m_place.line.parity = *m_row.parity;
            if (!SetPort(m_place.line))
                return false;
        }
        if (m_row.baud && *m_row.baud != m_place.line.baud) {
            if (!Set(MC_SET_BAUD_RATE, std::to_string(*m_row.baud), "baud"))
                return false;
            m_place.line.baud = *m_row.baud;
            if (!SetPort(m_place.line))
                return false;
        }
        return true;
    }

    // Every value of the row, written now or found already in place, and the energy.
    bool ReadBack() {
        // wanted_text: the value as the technician knows it, for the message.
        const auto check = [&](MeterCommand tag, const char* what, std::optional<double> wanted,
                               const std::string& wanted_text) {
            if (!wanted)
                return true;
            std::string failure;
            const auto outcome = Ask(tag, m_place.address, "", &failure);
            if (!outcome)
                return Fail(std::string("read ") + what + ": " + failure);
            if (outcome->value != wanted)
                return Fail(std::string("read ") + what + " back: " + outcome->text +
                            " instead of " + wanted_text);
            return true;
        };
        const auto number = [](const auto& v) {
            return v ? std::optional<double>(*v) : std::nullopt;
        };
        const auto text = [](const std::optional<double>& v) {
            return v ? ValueText(static_cast<float>(*v)) : std::string();
        };
        std::optional<double> parity_code;
        std::string parity_name;
        if (m_row.parity) {
            parity_name = LineParityName(*m_row.parity);
            parity_code = *MeterParityCode(parity_name);
        }
        if (!check(MC_READ_METER_NUMBER, "number", number(m_row.number),
                   text(number(m_row.number))) ||
            !check(MC_READ_BAUD_RATE, "baud", number(m_row.baud), text(number(m_row.baud))) ||
            !check(MC_READ_PARITY, "parity", parity_code, parity_name) ||
            !check(MC_READ_CYCLE_TIME, "cycle", number(m_row.cycle), text(number(m_row.cycle))))
            return false;
        std::string failure;
        const auto energy = Ask(MC_READ_ENERGY, m_place.address, "", &failure);
        if (!energy)
            return Fail("read energy: " + failure);
        m_end.result.energy = energy->text;
        // The meter holds a single-precision number: a bound is compared as the meter would
        // hold it, so that a bound written as the meter shows its energy is met by it.
        const double value = energy->value.value_or(0.0);
        const auto held = [](double bound) {
            return static_cast<double>(static_cast<float>(bound));
        };
        if (m_row.energy_min && !(value >= held(*m_row.energy_min)))
            return Fail("energy " + energy->text + " is below " + m_row.energy_min_text);
        if (m_row.energy_max && !(value <= held(*m_row.energy_max)))
            return Fail("energy " + energy->text + " is above " + m_row.energy_max_text);
        return true;
    }

    // A write the meter must accept; its name joins the written list.
    bool Set(MeterCommand tag, const std::string& value, const char* what) {
        std::string failure;
        if (!Ask(tag, m_place.address, value, &failure))
            return Fail(std::string("set ") + what + " " + value + ": " + failure);
        m_end.result.written.append(m_end.result.written.empty() ? "" : " ").append(what);
        return true;
    }

    // One exchange at the port's present line. nullopt when it did not succeed: with the
    // reason in failure, or with the row's end set when the port went or a stop came.
    std::optional<Outcome> Ask(MeterCommand tag, std::uint8_t address, const std::string& value,
                               std::string* failure) {
        const std::uint32_t timeout = m_timeout.value_or(static_cast<std::uint32_t>(
            DefaultReplyTimeout(m_row.port, tag, m_portLine.baud, m_portLine.parity).count()));
        // A read is asked once more after a bad frame: a reply that came late to an
        // earlier request (of a run stopped while it waited) can land on top of this one.
        const bool read = FindCommand(tag)->shape == RequestShape::Read;
        Outcome outcome;
        for (int attempt = 0; attempt < (read ? 2 : 1); ++attempt) {
            outcome = m_link.Ask(tag, address, value, timeout);
            if (outcome.result != Result::BadFrame)
                break;
        }
        if (outcome.result == Result::Ok)
            return outcome;
        if (outcome.result == Result::Interrupted) {
            m_end.kind = RowEnd::Kind::Interrupted;
            m_end.result.status = "interrupted";
            m_end.result.detail = "interrupted";
        } else if (outcome.result == Result::Failed) {
            m_end.kind = RowEnd::Kind::Gone;
            m_end.result.status = "failed";
            m_end.result.detail = outcome.problem;
        }
        *failure = FailureText(outcome, timeout);
        return std::nullopt;
    }

    bool SetPort(const LineSetting& line) {
        if (line == m_portLine)
            return true;
        if (!m_link.Reconfigure(line))
            return Fail("the port cannot be set to " + LineText(line));
        m_portLine = line;
        return true;
    }

    // Ends the row as failed, unless the port went or a stop came, which say more.
    bool Fail(std::string detail) {
        if (m_end.kind == RowEnd::Kind::Done) {
            m_end.result.status = "failed";
            m_end.result.detail = std::move(detail);
        }
        return false;
    }

    RowLink& m_link;
    const PlanRow& m_row;
    LineSetting& m_portLine;
    const std::optional<std::uint32_t> m_timeout;
    MeterPlace m_place;
    RowEnd m_end;
};

}  // namespace

RowEnd CommissionRow(RowLink& link, const PlanRow& row, const LineSetting& present,
                     LineSetting& port_line, std::optional<std::uint32_t> timeout_ms) {
    return RowRun(link, row, port_line, timeout_ms).Run(present);
}

}  // namespace korvane::cli
