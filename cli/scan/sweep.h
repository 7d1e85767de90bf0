// The order of a scan's questions and how long each waits, apart from any port: a pure
// state machine that a port's session (or a test's fake line) drives question by question.
//
// At each line setting a probe comes first when addresses are to be polled: one broadcast
// read of the meter number. Silence within its wait means nobody listens there and none of
// the setting's addresses is asked; bytes of any kind (one reply, the garble of several
// meters answering at once, or noise) make the setting live, and only then is each address
// asked in turn. A meter that answers no broadcast is therefore missed at a setting where
// it is alone; without the probe every address is asked everywhere.
//
// Waits that follow the meter: before anything has answered at a setting a question waits
// the whole limit; after that, the line time of a reply plus the slowest turnaround seen
// there plus a margin, within a floor and the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meter/traffic.h"

namespace korvane::cli {

using meter::LineSetting;

// Every speed with every parity: speeds outside, parities inside.
std::vector<LineSetting> EverySetting(std::span<const std::uint32_t> bauds,
                                      std::span<const meter::LineParity> parities);

struct SweepPlan {
    // The settings to try, in order. The only input that says where to look, so a link
    // with a fixed speed (a network server) passes just its own.
    std::vector<LineSetting> settings;
    // Polled one by one at each live setting; empty: the broadcast read alone at each
    // setting is the scan.
    std::vector<std::uint8_t> addresses;
    bool probe = true;
    // Waits follow the turnaround seen at the setting; false: every question waits the
    // whole limit.
    bool follow = true;
    // The longest any question waits; unset: the reply's own time-out at the setting (its
    // line time plus one second).
    std::optional<std::chrono::milliseconds> limit;
    bool all = false;    // go on past the first setting at which a meter was found
    bool first = false;  // end at the first meter found
};

// A following wait is never shorter than this: it leaves room for a USB adapter's
// latency timer and a busy machine.
inline constexpr std::chrono::milliseconds kSweepWaitFloor{30};
// Added to the slowest turnaround seen: half of it, and never less than this.
inline constexpr std::chrono::milliseconds kSweepMargin{20};

struct SweepAsk {
    enum class Kind {
        Probe,      // the broadcast read that tells whether anyone listens
        Address,    // one address's read of its meter number
        Broadcast,  // the broadcast read that is the whole scan of a setting (no addresses)
    };
    Kind kind = Kind::Probe;
    std::size_t setting = 0;  // index into SweepPlan::settings
    std::uint8_t address = 0;
    std::size_t address_index = 0;  // Address: index into SweepPlan::addresses
    std::chrono::milliseconds wait{0};
    bool new_setting = false;  // the first question at its setting: the line is to be set
};

// What one question brought back.
struct SweepHeard {
    enum class Kind {
        Nothing,  // silence for the whole wait
        Bytes,    // bytes that are no meter's reply to a read of its number
        Meter,    // a whole reply to a read of the meter number
    };
    Kind kind = Kind::Nothing;
    std::uint8_t from = 0;    // Meter: the address the reply names
    std::size_t bytes = 0;    // how many came
    double last_byte_ms = 0;  // from the send to the last of them
};

struct SweepFound {
    std::size_t setting = 0;
    std::uint8_t address = 0;
};

class Sweep {
public:
    explicit Sweep(SweepPlan plan);

    // The next question, or nullopt when the sweep is over.
    std::optional<SweepAsk> Next();
    // What the question last given by Next brought back. A Meter reply from another address
    // than the one asked is a late answer to an earlier question: that meter is found, the
    // wait grows past it, and the address asked is asked again.
    void Took(const SweepHeard& heard);
    // The line could not be set to the setting of the question last given: the rest of the
    // setting is passed over.
    void Unreachable();
    // Ends the sweep early (a stop, a port gone); Next then gives nothing.
    void Stop() { m_over = true; }

    const SweepPlan& plan() const { return m_plan; }
    // In the order found; an address at most once per setting.
    const std::vector<SweepFound>& found() const { return m_found; }
    // The settings at which the probe heard something (or every setting tried, without it).
    std::size_t live_settings() const { return m_liveSettings; }
    std::size_t probes() const { return m_probes; }
    // Addresses asked, the repeats after a late answer included.
    std::size_t addresses_asked() const { return m_addressesAsked; }
    // At each setting where addresses were asked, the wait of the last of them.
    struct SettingWait {
        std::size_t setting = 0;
        std::chrono::milliseconds wait{0};
    };
    const std::vector<SettingWait>& address_waits() const { return m_addressWaits; }

private:
    std::chrono::milliseconds Limit(const LineSetting& setting) const;
    std::chrono::milliseconds Wait(const LineSetting& setting) const;
    void NoteTurnaround(const SweepHeard& heard, std::chrono::milliseconds before);
    void NextSetting();
    void Find(std::uint8_t address);

    SweepPlan m_plan;
    std::size_t m_setting = 0;
    bool m_started = false;                       // a question has been given at m_setting
    bool m_live = false;                          // addresses are being asked at m_setting
    std::size_t m_next = 0;                       // next index into m_plan.addresses
    bool m_repeat = false;                        // the address last asked is asked again
    bool m_repeatedOnce = false;                  // ... and has been already, so the next goes on
    std::chrono::milliseconds m_previousWait{0};  // of the question before the last, here
    std::optional<std::chrono::milliseconds> m_turnaround;  // slowest at m_setting
    std::size_t m_foundHere = 0;
    bool m_over = false;
    bool m_waiting = false;  // a question was given and Took has not come yet
    SweepAsk m_ask;
    std::vector<SweepFound> m_found;
    std::vector<SettingWait> m_addressWaits;
    std::size_t m_liveSettings = 0;
    std::size_t m_probes = 0;
    std::size_t m_addressesAsked = 0;
};

}  // namespace korvane::cli
