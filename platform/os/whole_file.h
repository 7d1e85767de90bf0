// A file written whole in place of another, one side per system (whole_file_posix.cpp,
// whole_file_windows.cpp): the text goes into a new file beside it, forced to the disk,
// which then takes the old file's name with the old file's permissions, so a failure at
// any step leaves the old file as it was. Links are followed to the file they name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// Why a file could not be written, as far as its user can act on it.
enum class FileFault {
    kNoPermission,
    kNoFolder,
    kDiskFull,
    kReadOnly,
    kIsFolder,
    kNameTooLong,
    kLinkLoop,
    kOther,
};

struct FileFailure {
    FileFault fault;
    std::string detail;  // for kOther: the system's number and words, "5 (Access is denied.)"
};

// Takes the text piece by piece; false once a piece could not be written (later pieces are
// then dropped).
using TextSink = std::function<bool(std::string_view)>;

// path (UTF-8) becomes what produce gives the sink; nullopt when it did.
std::optional<FileFailure> SaveWholeFile(const std::string& path,
                                         const std::function<void(const TextSink&)>& produce);

}  // namespace korvane::platform
