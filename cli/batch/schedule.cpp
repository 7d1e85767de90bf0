#include "cli/batch/schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "cli/output/printable.h"
#include "platform/comm/net/network_port.h"
#include "platform/comm/port_list.h"

namespace korvane::cli {

namespace {

std::string Lines(const std::vector<const PlanRow*>& rows) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i)
        text.append(i == 0                 ? ""
                    : i + 1 == rows.size() ? " and "
                                           : ", ")
            .append(std::to_string(rows[i]->line));
    return text;
}

// "both" or "all", as many as there are.
const char* AllOf(const std::vector<const PlanRow*>& rows) {
    return rows.size() == 2 ? "both" : "all";
}

bool Moves(const PlanRow& row) {
    return row.FinalAddress() != row.address;
}

// The rows of one device, all of them in plan order.
class Bus {
public:
    Bus(std::vector<const PlanRow*> rows, const std::function<bool(const PlanRow&)>& done)
        : m_rows(std::move(rows)) {
        for (const PlanRow* row : m_rows)
            if (done(*row))
                m_done.insert(row);
    }

    void Schedule(struct Schedule& schedule) {
        RefuseMetersNamedTwice();
        std::vector<const PlanRow*> order;
        while (!Order(&order)) {
        }
        PortRows port{m_rows.front()->port, {}, false, m_waitsFor};
        // The rows that stay where they are keep their places; the renumbering ones take
        // the places renumbering rows had, in the order found.
        auto next = order.begin();
        for (const PlanRow* row : m_rows) {
            if (!Pending(row))
                continue;
            port.rows.push_back(Moves(*row) ? *next++ : row);
            port.reordered |= port.rows.back() != row;
        }
        for (const auto& [row, reason] : m_refused)
            schedule.refused.push_back({row, reason});
        if (!port.rows.empty())
            schedule.ports.push_back(std::move(port));
    }

private:
    bool Pending(const PlanRow* row) const {
        return !m_done.contains(row) && !m_refused.contains(row);
    }

    void Refuse(const PlanRow* row, std::string reason) {
        m_refused.emplace(row, std::move(reason));
    }

    // Rows alike are bad rows already; these differ in what they would do.
    void RefuseMetersNamedTwice() {
        std::map<std::uint8_t, std::vector<const PlanRow*>> named;
        for (const PlanRow* row : m_rows)
            named[row->address].push_back(row);
        for (const auto& [address, rows] : named) {
            if (rows.size() < 2)
                continue;
            for (const PlanRow* row : rows)
                if (!m_done.contains(row))
                    Refuse(row, "lines " + Lines(rows) + " " + AllOf(rows) + " name meter " +
                                    std::to_string(address) + " on " + Printable(row->port) +
                                    ": give each meter one row");
        }
    }

    // Finds the order of the renumbering rows, or refuses some and returns false (to be
    // tried again, since a refused row's meter stays where it is).
    bool Order(std::vector<const PlanRow*>* order) {
        // Where each meter is now: the ones done at their new numbers, the rest at their
        // present addresses; a pending row's meter is the one that may leave.
        std::map<std::uint8_t, const PlanRow*> holder;
        for (const PlanRow* row : m_rows)
            if (!Pending(row))
                holder.emplace(m_done.contains(row) ? row->FinalAddress() : row->address, row);
        std::vector<const PlanRow*> movers;
        for (const PlanRow* row : m_rows)
            if (Pending(row)) {
                holder[row->address] = row;
                if (Moves(*row))
                    movers.push_back(row);
            }
        bool refused = false;
        std::map<std::uint8_t, std::vector<const PlanRow*>> giving;
        for (const PlanRow* row : movers)
            giving[row->FinalAddress()].push_back(row);
        for (const auto& [number, rows] : giving) {
            if (rows.size() > 1) {
                for (const PlanRow* row : rows)
                    Refuse(row, "lines " + Lines(rows) + " " + AllOf(rows) + " give number " +
                                    std::to_string(number) + " on " + Printable(row->port));
                refused = true;
                continue;
            }
            const auto held = holder.find(number);
            if (held != holder.end() && !(Pending(held->second) && Moves(*held->second))) {
                Refuse(rows.front(), "number " + std::to_string(number) + " is taken on " +
                                         Printable(rows.front()->port) + " by the meter of line " +
                                         std::to_string(held->second->line) + ", which keeps it");
                refused = true;
            }
        }
        if (refused)
            return false;
        std::set<std::uint8_t> taken;
        for (const auto& [address, row] : holder)
            taken.insert(address);
        order->clear();
        m_waitsFor.clear();
        while (!movers.empty()) {
            const auto free = std::find_if(movers.begin(), movers.end(), [&](const PlanRow* row) {
                return !taken.contains(row->FinalAddress());
            });
            if (free == movers.end()) {
                std::string moves;
                for (const PlanRow* row : movers)
                    moves.append(moves.empty() ? "" : ", ")
                        .append(std::to_string(row->address) + "→" +
                                std::to_string(row->FinalAddress()));
                for (const PlanRow* row : movers)
                    Refuse(row, "lines " + Lines(movers) + " renumber meters in a ring (" + moves +
                                    "): in no order are their numbers free; give one of them a "
                                    "free number first");
                return false;
            }
            const auto held = holder.find((*free)->FinalAddress());
            if (held != holder.end())
                m_waitsFor[*free] = held->second;
            taken.erase((*free)->address);
            taken.insert((*free)->FinalAddress());
            order->push_back(*free);
            movers.erase(free);
        }
        return true;
    }

    const std::vector<const PlanRow*> m_rows;
    std::set<const PlanRow*> m_done;
    std::map<const PlanRow*, std::string> m_refused;
    std::map<const PlanRow*, const PlanRow*> m_waitsFor;
};

}  // namespace

Schedule ScheduleRows(const std::vector<PlanRow>& rows,
                      const std::function<bool(const PlanRow&)>& done,
                      const std::function<std::string(const std::string& port)>& device) {
    std::map<std::string, std::size_t> bus_of;
    std::vector<std::vector<const PlanRow*>> buses;
    for (const PlanRow& row : rows) {
        const auto [it, added] = bus_of.emplace(device(row.port), buses.size());
        if (added)
            buses.emplace_back();
        buses[it->second].push_back(&row);
    }
    Schedule schedule;
    for (auto& bus : buses)
        Bus(std::move(bus), done).Schedule(schedule);
    std::sort(schedule.refused.begin(), schedule.refused.end(),
              [](const RefusedRow& a, const RefusedRow& b) { return a.row->line < b.row->line; });
    return schedule;
}

std::string PortDevice(const std::string& port) {
    const auto path = platform::ResolvePort(port, nullptr);
    std::string ignored;
    const auto server = path && platform::IsNetworkPortName(*path)
                            ? platform::ParseNetworkPort(*path, &ignored)
                            : std::nullopt;
    if (server) {
        // The server's line, whatever the file calls it and whichever transport reaches it
        // (host names are the same in any case).
        std::string address = server->address.Text();
        for (char& c : address)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return "server " + address;
    }
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0)
        return "name " + port;
    if (S_ISCHR(st.st_mode))
        return "device " + std::to_string(st.st_rdev);
    return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

}  // namespace korvane::cli
