#include "cli/session/stop_all.h"

namespace korvane::cli {

void StopAll::Add(PortSession* link) {
    std::lock_guard lock(m_mutex);
    m_links.push_back(link);
}

void StopAll::Remove(PortSession* link) {
    std::lock_guard lock(m_mutex);
    std::erase(m_links, link);
}

void StopAll::Trigger() {
    m_stopped = true;
    std::lock_guard lock(m_mutex);
    for (PortSession* link : m_links)
        link->Interrupt();
}

}  // namespace korvane::cli
