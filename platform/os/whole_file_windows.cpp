/*
 * Saves a text by writing a part file in the target's own folder and then swapping it in under the
 * target's name. SaveWholeFile resolves links first, so that the folder, the attributes and the
 * swap all concern the real file. From the moment the part file exists, ok and error carry the
 * first failure through the remaining steps: later ones are skipped, the handle is still closed
 * and the part file is deleted.
 */
#include "platform/os/whole_file.h"

#include <windows.h>

#include <string>

#include "platform/windows/utf16.h"

namespace korvane::platform {
namespace {

// The system's words for an error, in UTF-8, after its number.
std::string Described(DWORD error) {
    // The system allocates this buffer, so it is given back with LocalFree; it stays null when the
    // error has no message, and the words are then empty.
    wchar_t* words = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::wstring text = words ? words : L"";
    LocalFree(words);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return std::to_string(error) + " (" + Utf8(text) + ")";
}

// Only codes the user can act on get a fault of their own, without detail; the rest keep number
// and words.
FileFailure FailureOf(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return {FileFault::kNoPermission, {}};
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return {FileFault::kNoFolder, {}};
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return {FileFault::kDiskFull, {}};
        case ERROR_WRITE_PROTECT:
            return {FileFault::kReadOnly, {}};
        case ERROR_DIRECTORY:
            return {FileFault::kIsFolder, {}};
        case ERROR_FILENAME_EXCED_RANGE:
            return {FileFault::kNameTooLong, {}};
        case ERROR_CANT_RESOLVE_FILENAME:
            return {FileFault::kLinkLoop, {}};
        default:
            return {FileFault::kOther, Described(error)};
    }
}

// "C:\logs\a.txt" gives "C:\logs", "a.txt" gives "." and "\a.txt" keeps its slash as "\".
std::wstring DirectoryOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash == 0 ? 1 : slash);
}

// The file a link names, as the system resolves it; the path itself when nothing is there.
bool ResolveLinks(std::wstring& path, DWORD* error) {
    // Asks for no access rights, since only the name is wanted; the backup flag lets a folder open
    // too, so that the caller can report it as one.
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        // A missing file is no failure here: path stays as given and a new file is made there.
        return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND;
    }
    std::wstring target(32768, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(file, target.data(), static_cast<DWORD>(target.size()), 0);
    CloseHandle(file);
    // On success length leaves out the closing null; with a buffer too small it is the size
    // needed, so anything not below the buffer's size leaves path unchanged.
    if (length > 0 && length < target.size()) {
        target.resize(length);
        path = target;
    }
    return true;
}

}  // namespace

std::optional<FileFailure> SaveWholeFile(const std::string& name,
                                         const std::function<void(const TextSink&)>& produce) {
    std::wstring path = Wide(name);
    DWORD error = ERROR_SUCCESS;
    if (!ResolveLinks(path, &error))
        return FailureOf(error);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
    if (replacing && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return FailureOf(ERROR_DIRECTORY);
    std::wstring part;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Only a name already taken leads to another try: after ".korvane-1234-0.part" comes
    // ".korvane-1234-1.part", up to 100 names.
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        part = DirectoryOf(path) + L"\\.korvane-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(attempt) + L".part";
        file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return FailureOf(GetLastError());
    }
    if (file == INVALID_HANDLE_VALUE)
        return FailureOf(ERROR_FILE_EXISTS);
    bool ok = true;
    // error is shared with the steps below, so a failed write is still known after produce
    // returns, and later pieces are dropped at once.
    produce([&](std::string_view piece) {
        while (ok && !piece.empty()) {
            DWORD written = 0;
            // At most 1 MiB goes per call, which also keeps the size within a DWORD; a piece of
            // 2.5 MiB takes three writes.
            const auto chunk = static_cast<DWORD>(std::min<size_t>(piece.size(), 1u << 20));
            if (!WriteFile(file, piece.data(), chunk, &written, nullptr)) {
                ok = false;
                error = GetLastError();
            }
            piece.remove_prefix(written);
        }
        return ok;
    });
    if (ok && !FlushFileBuffers(file)) {
        ok = false;
        error = GetLastError();
    }
    // The part file was opened without sharing, so it has to be closed before it can be renamed.
    CloseHandle(file);
    // Replaced, the old file's attributes and access rights pass to the new one.
    if (ok && replacing &&
        !ReplaceFileW(path.c_str(), part.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
        ok = false;
        error = GetLastError();
    }
    // ReplaceFileW needs an existing target, so a new file is moved into place instead; without a
    // replace flag the move fails if the name has been taken meanwhile.
    if (ok && !replacing && !MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = GetLastError();
    }
    if (ok)
        return std::nullopt;
    DeleteFileW(part.c_str());
    return FailureOf(error);
}

}  // namespace korvane::platform
