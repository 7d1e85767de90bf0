/*
 * Keeps the traffic rows in a bounded queue and renders them as window cells or CSV. Add is where
 * rows enter and old ones leave; the number gone and the time of the last are state from which
 * RowAt makes up the dropped-rows row on request, so it is never stored. Cells and CSV lines both
 * read through RowAt and so share one numbering. The save functions pass their text to
 * platform::SaveWholeFile and turn a failure into the log's words.
 */
#include "ui/traffic_log.h"

#include <array>

#include "meter/frame_codec.h"
#include "meter/traffic.h"
#include "platform/os/whole_file.h"

namespace korvane::ui {
namespace {

using Clock = std::chrono::system_clock;

std::string_view DirectionText(TrafficDirection direction, const TrafficLogWords& words) {
    switch (direction) {
        case TrafficDirection::Sent:
            return words.sent;
        case TrafficDirection::Received:
            return words.received;
        case TrafficDirection::Note:
            break;
    }
    return "";
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b,c becomes "a""b,c".
void AppendCsvField(std::string& line, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        line += field;
        return;
    }
    line += '"';
    for (char c : field) {
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

std::string Reason(const platform::FileFailure& failure, const TrafficLogWords& words) {
    switch (failure.fault) {
        case platform::FileFault::kNoPermission:
            return std::string(words.no_permission);
        case platform::FileFault::kNoFolder:
            return std::string(words.no_folder);
        case platform::FileFault::kDiskFull:
            return std::string(words.disk_full);
        case platform::FileFault::kReadOnly:
            return std::string(words.read_only);
        case platform::FileFault::kIsFolder:
            return std::string(words.is_folder);
        case platform::FileFault::kNameTooLong:
            return std::string(words.name_too_long);
        case platform::FileFault::kLinkLoop:
            return std::string(words.link_loop);
        case platform::FileFault::kOther:
            break;
    }
    // Only this case uses the failure's detail, which takes the place of %1.
    return meter::FillIn(words.other_error, failure.detail);
}

}  // namespace

// With a cap of 0, the loop in Add would go on popping an empty queue, as the dropped-rows row
// alone keeps size() at 1. The words are copied as string views, so their texts must outlive the
// log.
TrafficLog::TrafficLog(std::size_t cap, const TrafficLogWords& words)
    : m_cap(cap < kMinimumCap ? kMinimumCap : cap), m_words(words) {}

void TrafficLog::Add(TrafficRow row) {
    // With a cap of 3, the fourth row pushes out two: 3 kept plus the dropped-rows row would still
    // be 4. Each later row pushes out one.
    m_rows.push_back(std::move(row));
    // The dropped-rows row takes a place of its own, so the first drop makes room for two.
    while (size() > m_cap) {
        m_lastDropped = m_rows.front().time;
        m_rows.pop_front();
        ++m_dropped;
    }
}

void TrafficLog::Clear() {
    m_rows.clear();
    // m_lastDropped may stay stale, as it is read only while m_dropped is not zero.
    m_dropped = 0;
}

// With 2 rows dropped and 2 kept, index 0 is the note, 1 and 2 are m_rows[0] and m_rows[1], and 3
// gives an empty row. The result refers either into m_rows, until the log next changes, or to the
// caller's note, which must live as long.
const TrafficRow& TrafficLog::RowAt(std::size_t index, TrafficRow& note) const {
    const std::size_t first = m_dropped ? 1 : 0;
    if (index >= first && index - first < m_rows.size())
        return m_rows[index - first];
    note = {};
    if (index == 0 && m_dropped) {
        note.time = m_lastDropped;
        note.meaning = meter::FillIn(m_words.dropped, std::to_string(m_dropped));
    }
    return note;
}

TrafficRow TrafficLog::Row(std::size_t index) const {
    TrafficRow note;
    return RowAt(index, note);
}

std::string TrafficLog::CellText(std::size_t index, TrafficColumn column) const {
    // Without this check, an index past the end would show the clock time of a default time point.
    if (index >= size())
        return {};
    TrafficRow note;
    const TrafficRow& row = RowAt(index, note);
    switch (column) {
        case TrafficColumn::Time:
            return ClockText(row.time);
        case TrafficColumn::Direction:
            return std::string(DirectionText(row.direction, m_words));
        case TrafficColumn::Bytes:
            return meter::FrameHex(row.bytes);
        case TrafficColumn::Meaning:
            return row.meaning;
    }
    return {};
}

std::string TrafficLog::CsvHeader() const {
    std::string line;
    for (std::size_t i = 0; i < kTrafficColumns; ++i) {
        if (i)
            line += ',';
        AppendCsvField(line, std::string(m_words.columns[i]));
    }
    return line + "\r\n";
}

std::string TrafficLog::CsvLine(std::size_t index) const {
    TrafficRow note;
    const TrafficRow& row = RowAt(index, note);
    std::string line;
    for (std::size_t i = 0; i < kTrafficColumns; ++i) {
        const auto column = static_cast<TrafficColumn>(i);
        if (i)
            line += ',';
        AppendCsvField(
            line, column == TrafficColumn::Time ? IsoTimeText(row.time) : CellText(index, column));
    }
    return line + "\r\n";
}

// Leaves the stream's state for the caller to check. SaveTrafficCsv puts together the same
// sequence itself, so a change of format belongs in both.
void TrafficLog::WriteCsv(std::ostream& out) const {
    out << kCsvByteOrderMark << CsvHeader();
    for (std::size_t i = 0; i < size(); ++i)
        out << CsvLine(i);
}

std::optional<std::string> SaveTrafficCsv(const TrafficLog& log, const std::string& name) {
    if (name.empty())
        return std::string(log.words().no_file_name);
    const auto failure = platform::SaveWholeFile(name, [&log](const platform::TextSink& sink) {
        constexpr std::size_t kBatch = 64 * 1024;
        std::string buffer = std::string(kCsvByteOrderMark) + log.CsvHeader();
        for (std::size_t i = 0; i < log.size(); ++i) {
            buffer += log.CsvLine(i);
            if (buffer.size() >= kBatch) {
                // A refused write ends the loop early; the reason comes from what SaveWholeFile
                // returns.
                if (!sink(buffer))
                    return;
                buffer.clear();
            }
        }
        // Sends what is left below a full batch; for an empty log, that is the byte-order mark and
        // header.
        sink(buffer);
    });
    if (!failure)
        return std::nullopt;
    return Reason(*failure, log.words());
}

// Writes the text as given, with no byte-order mark added.
std::optional<std::string> SaveTextFile(const std::string& name, std::string_view text,
                                        const TrafficLogWords& words) {
    if (name.empty())
        return std::string(words.no_file_name);
    const auto failure =
        platform::SaveWholeFile(name, [text](const platform::TextSink& sink) { sink(text); });
    if (!failure)
        return std::nullopt;
    return Reason(*failure, words);
}

}  // namespace korvane::ui
