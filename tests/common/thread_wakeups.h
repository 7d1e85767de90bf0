// How often the other threads of this process have gone to sleep and woken again, from
// the kernel's count of voluntary context switches. A thread that sleeps until told adds
// nothing; one that polls adds one per pass.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace korvane::testsupport {

// Voluntary context switches of every thread of the process but the calling one, summed.
inline long OtherThreadsWakeUps() {
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    const std::string self = std::to_string(::gettid());
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(key, 0) == 0)
                total += std::stol(line.substr(key.size()));
        }
    }
    ::closedir(tasks);
    return total;
}

}  // namespace korvane::testsupport
