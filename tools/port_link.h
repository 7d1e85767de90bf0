// The simulator's entry in the per-user virtual port directory: a symbolic link, named as
// the port list shows it, to the simulator's pseudo-terminal.
#pragma once

#include <string>

#include "platform/comm/port_directory.h"

namespace korvane::tools {

class PortLink {
public:
    PortLink() = default;
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;
    ~PortLink() { Remove(); }

    // Links name to target, which must have been created before the call (a link older
    // than its terminal counts as stale). An entry of that name left over from a program
    // that is gone (its terminal gone, or handed to another program since) is replaced; a
    // live one, or anything that is not a link, is refused with a reason in error.
    bool Create(const std::string& name, const std::string& target, std::string* error);

    // Removes the link, but only while it still points at this simulator's terminal.
    void Remove();

    const std::string& path() const { return m_path; }

private:
    platform::UniqueFd m_dir;
    std::string m_name;
    std::string m_path;
    std::string m_target;
};

}  // namespace korvane::tools
