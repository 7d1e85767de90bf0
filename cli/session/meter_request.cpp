#include "cli/session/meter_request.h"

#include <algorithm>
#include <string>

#include "meter/address_list.h"

namespace korvane::cli {

using namespace korvane::meter;

std::optional<CommandRequest> RequestTo(MeterCommand tag, std::uint8_t address,
                                        std::string_view value) {
    const MeterCommandInfo* info = FindCommand(tag);
    if (info && info->broadcast && address != kBroadcastAddress) {
        const ReadRequest read = BuildReadRequest(address, info->function, info->first_register);
        CommandRequest request;
        std::copy(read.begin(), read.end(), request.bytes.begin());
        request.length = read.size();
        return request;
    }
    return BuildCommandRequest(tag, std::to_string(address), value);
}

}  // namespace korvane::cli
