// What a plan row needs of its port: one meter command exchanged with one meter, and the
// port's line settings changed. SessionRowLink is the real one, on the one-port session's link;
// tests stand in a fake meter.
#pragma once

#include <cstdint>
#include <string>

#include "cli/session/exchange.h"
#include "cli/session/link.h"
#include "meter/meter_commands.h"

namespace korvane::cli {

using meter::LineSetting;

class RowLink {
public:
    // Sends command tag (with value, for a set) to the meter at address and judges its
    // reply, waiting at most timeout_ms for it to begin.
    virtual Outcome Ask(meter::MeterCommand tag, std::uint8_t address, const std::string& value,
                        std::uint32_t timeout_ms) = 0;
    // Sets the port to line; false when it cannot be.
    virtual bool Reconfigure(const LineSetting& line) = 0;

protected:
    ~RowLink() = default;
};

class SessionRowLink final : public RowLink {
public:
    explicit SessionRowLink(Link& link) : m_link(link) {}

    Outcome Ask(meter::MeterCommand tag, std::uint8_t address, const std::string& value,
                std::uint32_t timeout_ms) override;
    bool Reconfigure(const LineSetting& line) override;

private:
    Link& m_link;
};

}  // namespace korvane::cli
