// Register maps as files: the registers of one device, a row each, in CSV that a
// spreadsheet writes and reads (UTF-8, a byte order mark accepted and written). The same
// file is what `korvane-cli registers poll` reads and what the register window loads and
// saves. And the meter's own map, built in.
//
// The header names the columns, in any order: register and type are required; name,
// function (holding or input, or 3 or 4), order (ABCD by default), count (hex only; the
// other types take their own), scale (1 by default) and unit may be left out, and value
// holds a value read, as the register window saves its map's settings to restore them. A column
// the header does not know stops the reading, since a misspelt "scale" would otherwise
// be read as no scale at all. A bad row is reported with its line and left out; the rows
// around it are read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/registers.h"

namespace korvane::meter {

struct RegisterMapRow {
    std::size_t line = 0;  // of the file, from 1
    RegisterSpec desc;
    std::string value;  // the value column's text; empty when none
};

struct RegisterMapProblem {
    std::size_t line = 0;
    std::string message;  // English: "line 4: type \"flaot32\" is not one of uint16, ..."
};

struct RegisterMap {
    std::vector<RegisterMapRow> rows;
    std::vector<RegisterMapProblem> problems;  // the rows left out, in file order
};

// The map in text; nullopt with a reason when no row can be trusted: no header, a column
// it does not know or names twice, register or type missing, a quoted cell never closed.
std::optional<RegisterMap> ReadRegisterMap(std::string_view text, std::string* error);

// The text of a file that ReadRegisterMap reads back as the same rows: a byte order mark,
// the header, a row each; with values (one a row), a value column too.
std::string RegisterMapText(std::span<const RegisterSpec> rows,
                            std::span<const std::string> values = {});

// A scale as the file holds it: the fewest digits that read back the same ("0.01").
std::string ScaleText(double scale);

// The meter's own registers (baud rate, parity, meter number, cycle time, relay, energy),
// float32 in ABCD order, with their units and their names in Chinese or English.
enum class MapNames { Chinese, English };
std::vector<RegisterSpec> MeterRegisterMap(MapNames names);

}  // namespace korvane::meter
