/*
 * Keeps one file open under an exclusive lock and adds to it so that a failed append is cut off
 * again. Open stores the descriptor in m_file, which reading, appending and cutting all use, so it
 * has to succeed before them; closing it in the destructor also gives up the lock. AppendDurably
 * notes the size first and falls back on Truncate when a write or the fsync fails. SyncFolder
 * needs only the stored path and drops its failures.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/os/durable_file.h"

namespace korvane::platform {

DurableFile::~DurableFile() {
    if (m_file >= 0)
        ::close(static_cast<int>(m_file));
}

DurableFile::OpenResult DurableFile::Open(const std::string& path, std::string* error) {
    m_path = path;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        *error = std::strerror(errno);
        return OpenResult::kFailed;
    }
    // Stored before the lock is tried, so the destructor closes the descriptor even when Open ends
    // in kInUse or kFailed.
    m_file = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return OpenResult::kInUse;
        *error = std::strerror(errno);
        return OpenResult::kFailed;
    }
    return OpenResult::kOpened;
}

bool DurableFile::ReadAll(std::string* text, std::string* error) {
    text->clear();
    char buffer[65536];
    ssize_t n;
    // The bytes gathered so far are the next offset, so reading starts at 0 whatever was appended
    // before.
    while ((n = ::pread(static_cast<int>(m_file), buffer, sizeof buffer,
                        static_cast<off_t>(text->size()))) > 0)
        text->append(buffer, static_cast<std::size_t>(n));
    if (n < 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

bool DurableFile::AppendDurably(std::string_view text, std::string* error) {
    const int fd = static_cast<int>(m_file);
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // write may take only part of the text: with 10 bytes and 4 taken, the next round sends the
    // last 6.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done == text.size() && ::fsync(fd) == 0)
        return true;
    *error = std::strerror(errno);
    // The error text is taken before this rollback, whose own calls may change errno.
    std::string ignored;
    Truncate(static_cast<std::uint64_t>(before.st_size), &ignored);
    return false;
}

bool DurableFile::Truncate(std::uint64_t length, std::string* error) {
    const int fd = static_cast<int>(m_file);
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::fsync(fd) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

void DurableFile::SyncFolder() {
    const std::filesystem::path parent = std::filesystem::path(m_path).parent_path();
    // A bare name such as "report.txt" has no parent, so the current folder is synced.
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace korvane::platform
