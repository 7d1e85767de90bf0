#include "cli/batch/report.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/output/printable.h"
#include "meter/csv.h"

namespace korvane::cli {

using meter::CsvLine;
using meter::CsvRecord;
using meter::ReadCsv;
using meter::WholeRecordsLength;

namespace {

// UTC to the second, "2026-12-16T18:03:07Z": reports from machines in other time zones
// sort together.
std::string UtcTime() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace

bool BatchReport::Open(const std::string& path, const std::vector<std::string>& plan_header,
                       std::string* error) {
    m_path = path;
    m_shown = Printable(path);
    m_planColumns = plan_header.size();
    std::string why;
    switch (m_file.Open(path, &why)) {
        case platform::DurableFile::OpenResult::kOpened:
            break;
        case platform::DurableFile::OpenResult::kInUse:
            *error = "report " + m_shown + " is in use by another batch run";
            return false;
        case platform::DurableFile::OpenResult::kFailed:
            *error = "report " + m_shown + ": " + why;
            return false;
    }
    std::string text;
    if (!m_file.ReadAll(&text, &why)) {
        *error = "report " + m_shown + ": " + why;
        return false;
    }
    std::vector<std::string> header = plan_header;
    header.insert(header.end(), std::begin(kReportColumns), std::end(kReportColumns));
    m_resumes = !text.empty();
    const std::string header_line = CsvLine(header);
    // A line cut short is no row, and the next row must not be appended to it. It is taken
    // off only once the file is known to be this plan's report (or a header cut short), so
    // that a wrong --report loses nothing.
    const std::size_t whole = WholeRecordsLength(text);
    std::optional<std::vector<CsvRecord>> records;
    if (whole > 0) {
        std::string csv_error;
        records = ReadCsv(std::string_view(text).substr(0, whole), &csv_error);
    }
    const bool ours = whole == 0 ? header_line.starts_with(text)
                                 : records && !records->empty() && records->front().cells == header;
    if (!ours) {
        *error = "report " + m_shown +
                 " was written for a plan with other columns (or is no report); give another "
                 "--report";
        return false;
    }
    if (whole != text.size()) {
        if (!m_file.Truncate(whole, &why)) {
            *error = "report " + m_shown + ": " + why;
            return false;
        }
        m_droppedTornLine = true;
    }
    if (whole == 0) {
        if (!WriteDurably(header_line, error))
            return false;
        m_file.SyncFolder();
        return true;
    }
    const std::size_t status = m_planColumns + 1;
    for (const CsvRecord& record : *records)
        if (record.cells.size() == header.size() && record.cells[status] == "ok")
            m_done.emplace(record.cells.begin(),
                           record.cells.begin() + static_cast<std::ptrdiff_t>(m_planColumns));
    return true;
}

bool BatchReport::Done(const std::vector<std::string>& cells) const {
    return m_done.count(cells) != 0;
}

bool BatchReport::Append(std::size_t line, const std::vector<std::string>& cells,
                         const RowResult& result, std::string* error) {
    std::vector<std::string> row = cells;
    row.resize(m_planColumns);
    row.insert(row.end(), {std::to_string(line), result.status, result.written, result.energy,
                           result.detail, UtcTime()});
    const std::string text = CsvLine(row);
    std::unique_lock lock(m_mutex);
    m_waiting += text;
    const std::uint64_t mine = ++m_given;
    while (m_settled < mine) {
        if (m_writing) {
            m_settledChange.wait(lock);
            continue;
        }
        // This thread writes every row waiting, its own among them.
        m_writing = true;
        const std::string rows = std::exchange(m_waiting, {});
        const std::uint64_t first = m_settled + 1, last = m_given;
        const bool lost_before = m_lostFrom.has_value();
        lock.unlock();
        std::string why;
        bool written = false;
        try {
            written = !lost_before && WriteDurably(rows, &why);
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        }
        lock.lock();
        if (!written && !m_lostFrom) {
            m_lostFrom = first;
            m_lostWhy = std::move(why);
        }
        m_settled = last;
        m_writing = false;
        m_settledChange.notify_all();
    }
    if (m_lostFrom && mine >= *m_lostFrom) {
        *error = m_lostWhy;
        return false;
    }
    return true;
}

bool BatchReport::WriteDurably(const std::string& text, std::string* error) {
    std::string why;
    if (!m_file.AppendDurably(text, &why)) {
        *error = "report " + m_shown + ": " + why;
        return false;
    }
    return true;
}

}  // namespace korvane::cli
