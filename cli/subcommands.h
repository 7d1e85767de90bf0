// The subcommands of korvane-cli, in the order the help lists them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/command_line/options.h"

namespace korvane::cli {

std::span<const Subcommand* const> Subcommands();

// The command line against the table.
ParseResult ParseArguments(std::span<const std::string_view> args);

}  // namespace korvane::cli
