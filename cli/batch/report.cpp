#include "cli/batch/report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "cli/output/printable.h"
#include "meter/csv.h"

namespace korvane::cli {

using meter::CsvLine;
using meter::CsvRecord;
using meter::ReadCsv;
using meter::WholeRecordsLength;

namespace {

std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// UTC to the second, "2026-12-16T18:03:07Z": reports from machines in other time zones
// sort together.
std::string UtcTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Forces a new directory entry to the disk, so the file itself survives a power cut.
void SyncDirectory(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

BatchReport::~BatchReport() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool BatchReport::Open(const std::string& path, const std::vector<std::string>& plan_header,
                       std::string* error) {
    m_path = path;
    m_shown = Printable(path);
    m_planColumns = plan_header.size();
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (m_fd < 0) {
        *error = SystemError("report " + m_shown);
        return false;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? "report " + m_shown + " is in use by another batch run"
                                      : SystemError("report " + m_shown);
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::pread(m_fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) {
        *error = SystemError("report " + m_shown);
        return false;
    }
    std::vector<std::string> header = plan_header;
    header.insert(header.end(), std::begin(kReportColumns), std::end(kReportColumns));
    m_resumes = !text.empty();
    // A line cut short is no row, and the next row must not be appended to it.
    const std::size_t whole = WholeRecordsLength(text);
    if (whole != text.size()) {
        if (!Truncate(static_cast<off_t>(whole), error))
            return false;
        text.resize(whole);
        m_droppedTornLine = true;
    }
    if (text.empty()) {
        if (!WriteDurably(CsvLine(header), error))
            return false;
        SyncDirectory(path);
        return true;
    }
    std::string csv_error;
    const auto records = ReadCsv(text, &csv_error);
    if (!records || records->empty() || records->front().cells != header) {
        *error = "report " + m_shown +
                 " was written for a plan with other columns (or is no report); give another "
                 "--report";
        return false;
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
    std::lock_guard lock(m_mutex);
    return WriteDurably(CsvLine(row), error);
}

bool BatchReport::WriteDurably(const std::string& text, std::string* error) {
    struct stat before {};
    if (::fstat(m_fd, &before) != 0) {
        *error = SystemError("report " + m_shown);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done == text.size() && ::fsync(m_fd) == 0)
        return true;
    *error = SystemError("report " + m_shown);
    // What did get written is a line cut short: taken off, so the report stays whole. If
    // even that fails, the next run takes it off.
    std::string ignored;
    Truncate(before.st_size, &ignored);
    return false;
}

bool BatchReport::Truncate(off_t length, std::string* error) {
    if (::ftruncate(m_fd, length) != 0 || ::fsync(m_fd) != 0) {
        *error = SystemError("report " + m_shown);
        return false;
    }
    return true;
}

}  // namespace korvane::cli
