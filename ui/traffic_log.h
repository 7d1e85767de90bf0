// The rows of the traffic monitor, kept apart from any window: what was sent and received
// and what it meant, at most a fixed number of rows, and their CSV form.
//
// Plain C++ without the dialog framework, so it is tested on its own and the window only
// shows it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/time_text.h"

namespace korvane::ui {

enum class TrafficDirection {
    Sent,      // "发送"
    Received,  // "接收"
    Note,      // no bytes of its own: a reply that did not come, rows dropped
};

struct TrafficRow {
    std::chrono::system_clock::time_point time;
    TrafficDirection direction = TrafficDirection::Note;
    std::vector<std::uint8_t> bytes;
    std::string meaning;  // UTF-8
};

// The columns, in the order shown and saved.
enum class TrafficColumn { Time, Direction, Bytes, Meaning };
inline constexpr std::size_t kTrafficColumns = static_cast<std::size_t>(TrafficColumn::Meaning) + 1;

// The log's words, in the window's language; "%1" marks where a detail goes. The defaults
// are the Chinese window's.
struct TrafficLogWords {
    // Captions of the columns, in TrafficColumn order.
    std::array<std::string_view, kTrafficColumns> columns{"时间", "方向", "数据", "含义"};
    std::string_view sent = "发送";
    std::string_view received = "接收";
    std::string_view dropped = "已丢弃较早的 %1 行";
    // Why a save failed.
    std::string_view no_file_name = "没有文件名";
    std::string_view no_permission = "没有写入权限";
    std::string_view no_folder = "文件夹不存在";
    std::string_view disk_full = "磁盘空间不足";
    std::string_view read_only = "只读文件系统";
    std::string_view is_folder = "目标是文件夹";
    std::string_view name_too_long = "文件名太长";
    std::string_view link_loop = "符号链接过多或成环";
    std::string_view other_error = "错误 %1";  // "28 (No space left on device)"
};
inline constexpr TrafficLogWords kTrafficLogWords{};

using meter::ClockText;
using meter::IsoTimeText;

// Rows in the order they came. When a row would make more than the cap, the oldest rows
// go and the first row says how many went, so the log never holds more than the cap rows
// (that one included), however long a noisy line runs.
class TrafficLog {
public:
    static constexpr std::size_t kDefaultCap = 100000;
    // The smallest cap that leaves room for the dropped-rows row and one real row.
    static constexpr std::size_t kMinimumCap = 2;

    // A cap below kMinimumCap counts as kMinimumCap.
    explicit TrafficLog(std::size_t cap = kDefaultCap,
                        const TrafficLogWords& words = kTrafficLogWords);

    void Add(TrafficRow row);
    void Clear();

    // Rows shown, the dropped-rows row included.
    std::size_t size() const { return m_rows.size() + (m_dropped ? 1 : 0); }
    bool empty() const { return size() == 0; }
    std::size_t cap() const { return m_cap; }
    // Rows that went to make room since the last Clear.
    std::size_t dropped() const { return m_dropped; }

    // Row index as shown (0 is the dropped-rows row when rows went); index < size().
    TrafficRow Row(std::size_t index) const;
    // The text of one cell as the window shows it; "" for an index past the end.
    std::string CellText(std::size_t index, TrafficColumn column) const;

    // The whole log as CSV (RFC 4180: comma-separated, CRLF line ends, fields quoted where
    // they need it): the byte-order mark, a header of the column captions, then one line per
    // row with the time in ISO 8601.
    void WriteCsv(std::ostream& out) const;
    std::string CsvHeader() const;
    const TrafficLogWords& words() const { return m_words; }
    std::string CsvLine(std::size_t index) const;

private:
    // The row at index, or the dropped-rows row (or an empty one) made in note.
    const TrafficRow& RowAt(std::size_t index, TrafficRow& note) const;

    std::size_t m_cap;
    TrafficLogWords m_words;
    std::deque<TrafficRow> m_rows;
    std::size_t m_dropped = 0;
    std::chrono::system_clock::time_point m_lastDropped;
};

// Spreadsheet programs read a CSV file as UTF-8 only when it starts with the byte-order mark.
inline constexpr std::string_view kCsvByteOrderMark = "\xEF\xBB\xBF";

// Writes the log as CSV (as WriteCsv) to the file name names, through any symbolic links,
// replacing a file that is there only once the new one is complete, with that file's
// permissions: a failed save leaves both the log and any earlier file as they were, and
// other hard links to the earlier file keep reading it. Returns nullopt on success,
// otherwise why it failed, in the log's words for the operator.
std::optional<std::string> SaveTrafficCsv(const TrafficLog& log, const std::string& name);
// The same for any text saved whole as the file name (a register map), in the log's words.
std::optional<std::string> SaveTextFile(const std::string& name, std::string_view text,
                                        const TrafficLogWords& words);

}  // namespace korvane::ui
