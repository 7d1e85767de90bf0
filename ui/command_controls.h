// Which controls of dialog 102 belong to each meter command: the button that sends it, the
// control its value text comes from, and the control that is cleared on sending and shows
// the reply. The meter address always comes from IDC_ADDRESS (unless the command is a
// broadcast). A new command is one row here, one row in meter/meter_commands.h and its
// controls in the dialog template.
#pragma once

#include <array>
#include <cstdint>

#include "meter/meter_commands.h"
#include "ui/resource.h"

struct CommandControls {
    korvane::meter::MeterCommand tag;
    int button;
    int value;  // 0: the command takes no value text
    int result;
};

// In tag order, like korvane::meter::kMeterCommands.
// clang-format off
inline constexpr auto kCommandControls = std::to_array<CommandControls>({
    {korvane::meter::MC_READ_METER_NUMBER, IDC_READ_METER_NUMBER, 0, IDC_METER_NUMBER},
    {korvane::meter::MC_SET_METER_NUMBER, IDC_SET_METER_NUMBER, IDC_NEW_METER_NUMBER,
     IDC_SET_METER_NUMBER_STATUS},
    {korvane::meter::MC_READ_BAUD_RATE, IDC_READ_BAUD_RATE, 0, IDC_BAUD_RATE_RESULT},
    {korvane::meter::MC_SET_BAUD_RATE, IDC_SET_BAUD_RATE, IDC_METER_BAUD_RATE,
     IDC_SET_BAUD_RATE_STATUS},
    {korvane::meter::MC_READ_PARITY, IDC_READ_PARITY, 0, IDC_PARITY_RESULT},
    {korvane::meter::MC_SET_PARITY, IDC_SET_PARITY, IDC_METER_PARITY, IDC_SET_PARITY_STATUS},
    {korvane::meter::MC_READ_CYCLE_TIME, IDC_READ_CYCLE_TIME, 0, IDC_CYCLE_TIME_RESULT},
    {korvane::meter::MC_SET_CYCLE_TIME, IDC_SET_CYCLE_TIME, IDC_NEW_CYCLE_TIME,
     IDC_SET_CYCLE_TIME_STATUS},
    {korvane::meter::MC_READ_ENERGY, IDC_READ_ENERGY, 0, IDC_ENERGY},
    {korvane::meter::MC_CLEAR_ENERGY, IDC_CLEAR_ENERGY, 0, IDC_CLEAR_STATUS},
    {korvane::meter::MC_RELAY_TRIP, IDC_RELAY_TRIP, 0, IDC_RELAY_TRIP_STATUS},
    {korvane::meter::MC_RELAY_CLOSE, IDC_RELAY_CLOSE, 0, IDC_RELAY_CLOSE_STATUS},
    {korvane::meter::MC_INIT_METER, IDC_INIT_METER, 0, IDC_INIT_METER_STATUS},
});
// clang-format on

static_assert(
    [] {
        if (kCommandControls.size() != korvane::meter::kMeterCommands.size())
            return false;
        for (std::size_t i = 0; i < kCommandControls.size(); ++i) {
            const auto& command = korvane::meter::kMeterCommands[i];
            const bool takesValue = command.rule != korvane::meter::ValueRule::None &&
                                    command.rule != korvane::meter::ValueRule::Constant;
            if (kCommandControls[i].tag != command.tag ||
                (kCommandControls[i].value != 0) != takesValue)
                return false;
        }
        return true;
    }(),
    "kCommandControls needs one row per meter command, in tag order, with a value control "
    "exactly for the commands that read a value text");

// nullptr for a tag that names no command.
inline const CommandControls* FindCommandControls(std::int32_t tag) {
    if (tag < 1 || tag > static_cast<std::int32_t>(kCommandControls.size()))
        return nullptr;
    return &kCommandControls[static_cast<std::size_t>(tag - 1)];
}
