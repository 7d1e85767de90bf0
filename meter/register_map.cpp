#include "meter/register_map.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "meter/csv.h"
#include "meter/printable.h"

namespace korvane::meter {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum Column { kName, kFunction, kRegister, kType, kOrder, kCount, kScale, kUnit, kValue, kColumns };

constexpr std::array<std::string_view, kColumns> kColumnNames = {
    "name", "function", "register", "type", "order", "count", "scale", "unit", "value"};

constexpr std::string_view kHolding = "holding";
constexpr std::string_view kInput = "input";

struct MeterRow {
    std::uint16_t first;
    std::uint8_t function;
    std::string_view zh;
    std::string_view en;
    std::string_view unit;
};

// clang-format off
constexpr auto kMeterMap = std::to_array<MeterRow>({
    {REG_BAUD_RATE, FC_READ_HOLDING, "波特率", "baud rate", "baud"},
    {REG_PARITY, FC_READ_HOLDING, "校验位", "parity", ""},
    {REG_METER_NUMBER, FC_READ_HOLDING, "表号", "meter number", ""},
    {REG_CYCLE_TIME, FC_READ_HOLDING, "轮显时间", "cycle time", "s"},
    {REG_RELAY, FC_READ_HOLDING, "继电器", "relay", ""},
    {REG_ENERGY, FC_READ_INPUT, "电量", "energy", "kWh"},
});
// clang-format on

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decimal digits, or 0x and hex digits, up to max.
std::optional<unsigned> ParseWhole(std::string_view text, unsigned max) {
    const std::optional<std::uint16_t> n = ParseRegisterNumber(text);
    if (!n || *n > max)
        return std::nullopt;
    return *n;
}

std::optional<std::uint8_t> ParseFunction(std::string_view text) {
    const std::string word = Lower(text);
    if (word.empty() || word == kHolding)
        return FC_READ_HOLDING;
    if (word == kInput)
        return FC_READ_INPUT;
    const std::optional<unsigned> code = ParseWhole(text, 0xFF);
    if (code == FC_READ_HOLDING || code == FC_READ_INPUT)
        return static_cast<std::uint8_t>(*code);
    return std::nullopt;
}

std::string TypeList() {
    std::string list;
    for (const RegisterType type :
         {RegisterType::UInt16, RegisterType::Int16, RegisterType::UInt32, RegisterType::Int32,
          RegisterType::Float32, RegisterType::Float64, RegisterType::Hex})
        list += (list.empty() ? "" : ", ") + std::string(RegisterTypeName(type));
    return list;
}

// One record's register description; the reason, without its line, when it has none.
std::optional<RegisterSpec> ReadRow(const CsvRecord& record,
                                    const std::array<std::optional<std::size_t>, kColumns>& at,
                                    std::size_t columns, std::string* why) {
    if (record.cells.size() > columns) {
        *why = std::to_string(record.cells.size()) + " cells, and the header names " +
               std::to_string(columns);
        return std::nullopt;
    }
    const auto cell = [&](Column column) -> std::string_view {
        if (!at[column] || *at[column] >= record.cells.size())
            return {};
        return TrimBlanks(record.cells[*at[column]]);
    };
    RegisterSpec desc;
    desc.name = std::string(cell(kName));
    desc.unit = std::string(cell(kUnit));
    const std::optional<std::uint8_t> function = ParseFunction(cell(kFunction));
    if (!function) {
        *why = "function " + Quoted(cell(kFunction)) + " is not holding (3) or input (4)";
        return std::nullopt;
    }
    desc.function = *function;
    const std::optional<unsigned> first = ParseWhole(cell(kRegister), 0xFFFF);
    if (!first) {
        *why = "register " + Quoted(cell(kRegister)) + " is not a number from 0 to 65535 (0xFFFF)";
        return std::nullopt;
    }
    desc.first = static_cast<std::uint16_t>(*first);
    const std::optional<RegisterType> type = ParseRegisterType(cell(kType));
    if (!type) {
        *why = "type " + Quoted(cell(kType)) + " is not one of " + TypeList();
        return std::nullopt;
    }
    desc.type = *type;
    if (!cell(kOrder).empty()) {
        const std::optional<ByteOrder> order = ParseByteOrder(cell(kOrder));
        if (!order) {
            *why = "order " + Quoted(cell(kOrder)) + " is not ABCD, CDAB, BADC or DCBA";
            return std::nullopt;
        }
        desc.order = *order;
    }
    if (!cell(kCount).empty()) {
        const std::optional<unsigned> count = ParseWhole(cell(kCount), 0xFFFF);
        if (!count) {
            *why = "count " + Quoted(cell(kCount)) + " is not a number";
            return std::nullopt;
        }
        if (desc.type != RegisterType::Hex && *count != desc.Registers()) {
            *why = std::string(RegisterTypeName(desc.type)) + " takes " +
                   std::to_string(desc.Registers()) + " register(s), not " + std::to_string(*count);
            return std::nullopt;
        }
        if (desc.type == RegisterType::Hex)
            desc.count = static_cast<std::uint16_t>(*count);
    }
    if (!cell(kScale).empty()) {
        const std::string_view text = cell(kScale);
        double scale = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), scale);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
            *why = "scale " + Quoted(text) + " is not a number";
            return std::nullopt;
        }
        desc.scale = scale;
    }
    if (std::string problem = SpecProblem(desc); !problem.empty()) {
        *why = std::move(problem);
        return std::nullopt;
    }
    return desc;
}

}  // namespace

std::string ScaleText(double scale) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), scale);
    return std::string(buffer.data(), result.ptr);
}

std::optional<RegisterMap> ReadRegisterMap(std::string_view text, std::string* error) {
    std::optional<std::vector<CsvRecord>> records = ReadCsv(text, error);
    if (!records)
        return std::nullopt;
    if (records->empty()) {
        *error = "no header: the first line names the columns (" +
                 std::string(kColumnNames[kRegister]) + ", " + std::string(kColumnNames[kType]) +
                 ", ...)";
        return std::nullopt;
    }
    const CsvRecord& header = records->front();
    std::array<std::optional<std::size_t>, kColumns> at{};
    for (std::size_t i = 0; i < header.cells.size(); ++i) {
        const std::string name = Lower(TrimBlanks(header.cells[i]));
        const auto known = std::find(kColumnNames.begin(), kColumnNames.end(), name);
        const std::string where = "line " + std::to_string(header.line) + ": ";
        if (known == kColumnNames.end()) {
            std::string list;
            for (const std::string_view column : kColumnNames)
                list += (list.empty() ? "" : ", ") + std::string(column);
            *error = where + "column " + Quoted(header.cells[i]) + " is not one of " + list;
            return std::nullopt;
        }
        auto& slot = at[static_cast<std::size_t>(known - kColumnNames.begin())];
        if (slot) {
            *error = where + "column " + Quoted(name) + " is named twice";
            return std::nullopt;
        }
        slot = i;
    }
    for (const Column required : {kRegister, kType})
        if (!at[required]) {
            *error = "line " + std::to_string(header.line) + ": the header has no " +
                     std::string(kColumnNames[required]) + " column";
            return std::nullopt;
        }
    RegisterMap map;
    for (std::size_t i = 1; i < records->size(); ++i) {
        const CsvRecord& record = (*records)[i];
        std::string why;
        if (std::optional<RegisterSpec> desc = ReadRow(record, at, header.cells.size(), &why)) {
            const bool valued = at[kValue] && *at[kValue] < record.cells.size();
            map.rows.push_back(
                {record.line, std::move(*desc),
                 valued ? std::string(TrimBlanks(record.cells[*at[kValue]])) : std::string()});
        } else {
            map.problems.push_back(
                {record.line, "line " + std::to_string(record.line) + ": " + why});
        }
    }
    return map;
}

std::string RegisterMapText(std::span<const RegisterSpec> rows,
                            std::span<const std::string> values) {
    const bool valued = !values.empty();
    std::string text(kByteOrderMark);
    text += CsvLine(
        std::vector<std::string>(kColumnNames.begin(), kColumnNames.end() - (valued ? 0 : 1)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RegisterSpec& desc = rows[i];
        std::vector<std::string> cells = {
            desc.name,
            std::string(desc.function == FC_READ_INPUT ? kInput : kHolding),
            RegisterNumberText(desc.first),
            std::string(RegisterTypeName(desc.type)),
            std::string(ByteOrderName(desc.order)),
            std::to_string(desc.Registers()),
            ScaleText(desc.scale),
            desc.unit};
        if (valued)
            cells.push_back(i < values.size() ? values[i] : std::string());
        text += CsvLine(cells);
    }
    return text;
}

std::vector<RegisterSpec> MeterRegisterMap(MapNames names) {
    std::vector<RegisterSpec> map;
    for (const MeterRow& row : kMeterMap)
        map.push_back({.name = std::string(names == MapNames::Chinese ? row.zh : row.en),
                       .function = row.function,
                       .first = row.first,
                       .type = RegisterType::Float32,
                       .order = ByteOrder::ABCD,
                       .unit = std::string(row.unit)});
    return map;
}

}  // namespace korvane::meter
