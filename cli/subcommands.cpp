// The table of subcommands. A new one is a file in cli/commands/ that defines its row (its
// name, help line, the options it takes, how it reads its words and how it runs), and its
// line here.
#include "cli/subcommands.h"

namespace korvane::cli {

extern const Subcommand kPortsCommand;
extern const Subcommand kReadCommand;
extern const Subcommand kSetCommand;
extern const Subcommand kClearEnergyCommand;
extern const Subcommand kRelayCommand;
extern const Subcommand kInitMeterCommand;
extern const Subcommand kSendCommand;
extern const Subcommand kListenCommand;
extern const Subcommand kScanCommand;
extern const Subcommand kBatchCommand;
extern const Subcommand kRegistersCommand;
extern const Subcommand kSettingsCommand;

namespace {

const Subcommand* const kTable[] = {
    &kPortsCommand, &kReadCommand,      &kSetCommand,       &kClearEnergyCommand,
    &kRelayCommand, &kInitMeterCommand, &kSendCommand,      &kListenCommand,
    &kScanCommand,  &kBatchCommand,     &kRegistersCommand, &kSettingsCommand,
};

}  // namespace

std::span<const Subcommand* const> Subcommands() {
    return kTable;
}

ParseResult ParseArguments(std::span<const std::string_view> args) {
    return ParseArguments(args, Subcommands());
}

}  // namespace korvane::cli
