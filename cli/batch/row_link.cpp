#include "cli/batch/row_link.h"

#include "cli/session/meter_request.h"

namespace korvane::cli {

Outcome SessionRowLink::Ask(meter::MeterCommand tag, std::uint8_t address, const std::string& value,
                            std::uint32_t timeout_ms) {
    const auto request = RequestTo(tag, address, value);
    if (!request) {
        Outcome refused;
        refused.result = Result::Usage;
        refused.problem = "no request can be built for it";
        return refused;
    }
    return Exchange(m_link, tag, request->Bytes(), timeout_ms);
}

bool SessionRowLink::Reconfigure(const LineSetting& line) {
    return m_link.Reconfigure(line.baud, line.parity);
}

}  // namespace korvane::cli
