// A file that one process at a time appends to and whose writes can be forced to the disk
// (the batch report), one side per system: flock and fsync on POSIX
// (durable_file_posix.cpp), LockFileEx and FlushFileBuffers on Windows
// (durable_file_windows.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::platform {

class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    enum class OpenResult { kOpened, kInUse, kFailed };
    // Opens path for reading and appending, creating it when it is missing, and locks it
    // for this process without waiting; kInUse when another holds the lock. *error gets
    // the system's words for a failure.
    OpenResult Open(const std::string& path, std::string* error);
    // The whole file as it stands.
    bool ReadAll(std::string* text, std::string* error);
    // Appends every byte, then waits until they are on the disk. On a failure what did get
    // written is taken off again (as far as the system lets), so the file never ends in a
    // piece of the text.
    bool AppendDurably(std::string_view text, std::string* error);
    // Cuts the file to length bytes, on the disk.
    bool Truncate(std::uint64_t length, std::string* error);
    // Forces the new file's entry in its folder to the disk, where the system needs it.
    void SyncFolder();

private:
    std::string m_path;
    std::intptr_t m_file = -1;  // a descriptor, or a handle
};

}  // namespace korvane::platform
