/*
 * Does the locked, flushed appends through Win32 handles, kept as integers in m_file. Reads and
 * writes name their offset in an OVERLAPPED instead of relying on the file pointer, so only
 * Truncate has to move that pointer. Open must succeed before the other calls. Each failure code
 * is fetched right after the call that failed and turned into words by SystemText.
 */
#include "platform/os/durable_file.h"
#include "platform/win32/win32.h"

namespace korvane::platform {
namespace {

// System messages end in a full stop and a line break, which are trimmed so the words fit into a
// longer line: "Access is denied.\r\n" becomes "Access is denied". A code without a message gives
// its number, as in "error 1234".
std::string SystemText(DWORD error) {
    char text[512];
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' '))
        --length;
    if (length == 0)
        return "error " + std::to_string(error);
    return std::string(text, length);
}

HANDLE Handle(std::intptr_t file) {
    return reinterpret_cast<HANDLE>(file);
}

}  // namespace

DurableFile::~DurableFile() {
    // INVALID_HANDLE_VALUE is -1 as an integer, the same value m_file starts with, so one test
    // covers a file that was never opened.
    if (m_file != -1)
        CloseHandle(Handle(m_file));
}

DurableFile::OpenResult DurableFile::Open(const std::string& path, std::string* error) {
    m_path = path;
    // Others may read it while it is written; the lock keeps out a second writer.
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Another program that opened the file without sharing it for writing makes the open
        // itself fail, which counts as in use just like a held lock.
        if (code == ERROR_SHARING_VIOLATION)
            return OpenResult::kInUse;
        *error = SystemText(code);
        return OpenResult::kFailed;
    }
    // Set before the lock is tried, so the destructor closes the handle when the lock is refused.
    m_file = reinterpret_cast<std::intptr_t>(file);
    // A lock on a byte far beyond any report, so that reading the file stays free.
    OVERLAPPED where{};
    where.Offset = 0xFFFFFFFEu;
    where.OffsetHigh = 0x7FFFFFFFu;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return OpenResult::kInUse;
        *error = SystemText(code);
        return OpenResult::kFailed;
    }
    return OpenResult::kOpened;
}

bool DurableFile::ReadAll(std::string* text, std::string* error) {
    text->clear();
    char buffer[65536];
    for (;;) {
        // The offset is split into two 32-bit halves: at 5 GiB (0x140000000) Offset is 0x40000000
        // and OffsetHigh is 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(text->size());
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(text->size()) >> 32);
        DWORD n = 0;
        if (!ReadFile(Handle(m_file), buffer, sizeof buffer, &n, &at)) {
            const DWORD code = GetLastError();
            // A read given an offset at or past the end fails with this code instead of returning
            // 0 bytes, so it is the normal way out of the loop.
            if (code == ERROR_HANDLE_EOF)
                return true;
            *error = SystemText(code);
            return false;
        }
        if (n == 0)
            return true;
        text->append(buffer, n);
    }
}

bool DurableFile::AppendDurably(std::string_view text, std::string* error) {
    const HANDLE file = Handle(m_file);
    LARGE_INTEGER before{};
    if (!GetFileSizeEx(file, &before)) {
        *error = SystemText(GetLastError());
        return false;
    }
    std::size_t done = 0;
    DWORD code = ERROR_SUCCESS;
    while (done < text.size()) {
        // At the end as it stands: offsets of all ones append.
        OVERLAPPED end{};
        end.Offset = 0xFFFFFFFFu;
        end.OffsetHigh = 0xFFFFFFFFu;
        DWORD n = 0;
        if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                       &end) ||
            n == 0) {
            code = GetLastError();
            break;
        }
        done += n;
    }
    if (done == text.size()) {
        if (FlushFileBuffers(file))
            return true;
        // A failed flush takes the same way out as a failed write: the words are made from code
        // first, then the file is cut back to its earlier size.
        code = GetLastError();
    }
    *error = SystemText(code);
    std::string ignored;
    Truncate(static_cast<std::uint64_t>(before.QuadPart), &ignored);
    return false;
}

bool DurableFile::Truncate(std::uint64_t length, std::string* error) {
    const HANDLE file = Handle(m_file);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts at the file pointer, so the pointer has to be moved first.
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
        !FlushFileBuffers(file)) {
        *error = SystemText(GetLastError());
        return false;
    }
    return true;
}

// NTFS journals a new file's entry with the file's own flush.
void DurableFile::SyncFolder() {}

}  // namespace korvane::platform
