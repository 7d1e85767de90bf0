/*
 * Keeps a capped list of traffic rows, gives the text of their cells and saves them as CSV. Add
 * drops the oldest rows past the cap and counts them; RowAt turns that count into a first row, and
 * the cell and CSV methods read through it, so window and file agree on what an index means.
 * Saving follows symbolic links, writes a new file beside the target, syncs it and renames it into
 * place. When a system call fails, its errno goes to Reason, which words it for the operator.
 */
#include "ui/traffic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "meter/frame_codec.h"
#include "meter/traffic.h"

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

// A field with a comma, quote or line break is put in quotes and its own quotes are doubled: 1,"a"
// becomes "1,""a""".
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

std::string Reason(int error, const TrafficLogWords& words) {
    switch (error) {
        case EACCES:
        case EPERM:
            return std::string(words.no_permission);
        // The save opens its file with O_CREAT, so a missing file is no error in itself and these
        // codes point to the folders in the path.
        case ENOENT:
        case ENOTDIR:
            return std::string(words.no_folder);
        case ENOSPC:
        case EDQUOT:
            return std::string(words.disk_full);
        case EROFS:
            return std::string(words.read_only);
        case EISDIR:
            return std::string(words.is_folder);
        case ENAMETOOLONG:
            return std::string(words.name_too_long);
        case ELOOP:
            return std::string(words.link_loop);
        default:
            return meter::FillIn(words.other_error,
                                 std::to_string(error) + " (" + std::strerror(error) + ")");
    }
}

bool WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take fewer bytes than asked: if 4096 of 65536 go, the loop carries on with
        // 61440. After EINTR nothing was written, so the same bytes are tried again.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Symbolic links are followed to the file they name, so that a save over a link writes
// that file and leaves the link in place. A link to nowhere gives the path it names.
constexpr int kMostLinks = 40;  // as the kernel's own limit on a path's links

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool ResolveLinks(std::string& path) {
    for (int hop = 0; hop < kMostLinks; ++hop) {
        struct stat info {};
        // A name that does not exist yet is a valid place to save, so a failed lstat ends the walk
        // with success; other trouble is left to the later steps.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        // Some file systems report a link's size as 0, hence the 256 spare bytes. No terminator is
        // added by readlink, so its return value sets the length.
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256,
                           '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return false;
        target.resize(static_cast<std::size_t>(length));
        // A relative target counts from the link's own folder: /a/log.csv pointing to b/x.csv
        // gives /a/b/x.csv.
        path = target.starts_with('/') ? target : DirectoryOf(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

// A new file in directory that nobody else has open. Its name is short, so that it fits
// wherever the saved name does; its mode follows the umask, as a new saved file's would.
int CreateIn(const std::string& directory, std::string& created) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = directory + "/.korvane-" + std::to_string(::getpid()) + "-" +
                  std::to_string(attempt) + ".part";
        // O_EXCL refuses a name that is already there, links included, and the next number is
        // tried; another error is returned at once with errno set.
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

// m_words copies the views, not the characters, so the texts given have to outlive the log.
TrafficLog::TrafficLog(std::size_t cap, const TrafficLogWords& words)
    : m_cap(cap < kMinimumCap ? kMinimumCap : cap), m_words(words) {}

void TrafficLog::Add(TrafficRow row) {
    m_rows.push_back(std::move(row));
    // The dropped-rows row takes a place of its own, so the first drop makes room for two.
    while (size() > m_cap) {
        // With a cap of 3 and 3 rows, a fourth drops two: 3 rows plus the note are still 4, while
        // 2 plus the note fit. Later rows drop one each.
        m_lastDropped = m_rows.front().time;
        m_rows.pop_front();
        ++m_dropped;
    }
}

void TrafficLog::Clear() {
    m_rows.clear();
    m_dropped = 0;
}

// The result refers into m_rows or to note, so it holds while note lives and the log is unchanged.
// After a drop, index 1 is m_rows[0]; testing index >= first before subtracting keeps the unsigned
// value from wrapping.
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

void TrafficLog::WriteCsv(std::ostream& out) const {
    out << kCsvByteOrderMark << CsvHeader();
    for (std::size_t i = 0; i < size(); ++i)
        out << CsvLine(i);
}

std::optional<std::string> SaveTrafficCsv(const TrafficLog& log, const std::string& name) {
    if (name.empty())
        return std::string(log.words().no_file_name);
    std::string path = name;
    if (!ResolveLinks(path))
        return Reason(errno, log.words());
    // The file replaced keeps its permissions (a log shared with a group stays shared).
    struct stat old {};
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        return Reason(EISDIR, log.words());
    std::string part;
    // Created beside the target because rename cannot cross file systems.
    const int fd = CreateIn(DirectoryOf(path), part);
    if (fd < 0)
        return Reason(errno, log.words());
    constexpr std::size_t kBatch = 64 * 1024;
    std::string buffer = std::string(kCsvByteOrderMark) + log.CsvHeader();
    bool ok = !replacing || ::fchmod(fd, old.st_mode & 07777) == 0;
    for (std::size_t i = 0; ok && i < log.size(); ++i) {
        buffer += log.CsvLine(i);
        if (buffer.size() >= kBatch) {
            ok = WriteAll(fd, buffer);
            buffer.clear();
        }
    }
    // The sync comes before the rename, so that the target's name does not pass to data not yet on
    // disk.
    ok = ok && WriteAll(fd, buffer) && ::fsync(fd) == 0;
    // errno is read before close, which can overwrite it; an error from close counts only if
    // nothing failed earlier.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The one step that changes the target: rename swaps the complete file in. After a failure the
    // part file is removed.
    if (ok && ::rename(part.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok)
        return std::nullopt;
    ::unlink(part.c_str());
    return Reason(error, log.words());
}

}  // namespace korvane::ui
