// The report of a batch run: a CSV file with the plan's columns, then what became of each
// row. It is only ever appended to, a whole row at a time, and each row is on the disk
// before the next one on its port starts, so an interruption (Ctrl-C, a pulled adapter, a power
// cut) loses nothing that was done. A row cut short in the middle of its line (a full disk, a power
// cut) is taken off again, by the run that failed to write it or else by the next one, so
// the report always reads whole.
// Reports of several machines merge by concatenation (less their header lines).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/durable_file.h"

namespace korvane::cli {

inline constexpr std::string_view kReportColumns[] = {
    "line", "status", "written", "energy", "detail", "finished",
};

// What became of one plan row.
struct RowResult {
    std::string status;   // ok, failed, interrupted or bad-row
    std::string written;  // the settings the meter took, "number baud"
    std::string energy;   // as read, the dialog's text
    std::string detail;   // why it failed
};

class BatchReport {
public:
    BatchReport() = default;
    BatchReport(const BatchReport&) = delete;
    BatchReport& operator=(const BatchReport&) = delete;

    // Opens path for appending, creating it with its header if needed, and takes what it
    // holds. False with a reason when it cannot be used: unreadable, in use by another
    // run, or written for a plan with other columns.
    bool Open(const std::string& path, const std::vector<std::string>& plan_header,
              std::string* error);

    // True when a row with these plan cells was reported ok before.
    bool Done(const std::vector<std::string>& cells) const;
    // The report was there before this run: an earlier run may have been stopped while it
    // waited for a reply, even before it recorded a row.
    bool Resumes() const { return m_resumes; }
    // Open found the last line cut short (a write that did not finish) and dropped it.
    bool DroppedTornLine() const { return m_droppedTornLine; }

    // Any thread: appends a row and waits until it is on the disk; false with a reason
    // when it could not be written (and then for every row after it).
    bool Append(std::size_t line, const std::vector<std::string>& cells, const RowResult& result,
                std::string* error);

private:
    bool WriteDurably(const std::string& text, std::string* error);

    std::string m_path;
    std::string m_shown;  // the path as messages show it
    platform::DurableFile m_file;
    std::size_t m_planColumns = 0;
    bool m_resumes = false;
    bool m_droppedTornLine = false;
    std::set<std::vector<std::string>> m_done;
    std::mutex m_mutex;
    // Rows given while another thread writes wait, and go to the disk together in one write
    // and one flush: a flush a row queued the last rows of many ports behind one another.
    std::condition_variable m_settledChange;
    std::string m_waiting;        // the rows given and not yet being written
    std::uint64_t m_given = 0;    // rows given so far
    std::uint64_t m_settled = 0;  // of those, the first m_settled are written or lost
    bool m_writing = false;
    // From the first write that failed on, no row is written: the run stops.
    std::optional<std::uint64_t> m_lostFrom;
    std::string m_lostWhy;
};

}  // namespace korvane::cli
