// One stop for the sessions of several ports, each on a thread of its own (batch, scan).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "cli/session/port_session.h"

namespace korvane::cli {

// The links of every port, so that a stop signal stops them all, whichever thread the
// signal reached.
class StopAll {
public:
    void Add(PortSession* link);
    void Remove(PortSession* link);
    // Any thread. A link added after this sees stopped() once added.
    void Trigger();
    bool stopped() const { return m_stopped; }

private:
    std::mutex m_mutex;
    std::vector<PortSession*> m_links;
    std::atomic<bool> m_stopped{false};
};

}  // namespace korvane::cli
