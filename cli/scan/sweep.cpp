/*
 * Chooses each question of a sweep and how long to wait for it, doing no I/O itself: the caller
 * sends what Next returns and hands what it heard to Took, or calls Unreachable when the line
 * cannot take the setting. A setting gets one broadcast if the plan lists no addresses, otherwise
 * the listed addresses in turn, after a probe if the plan wants one. Answers teach the setting's
 * turnaround, from which later waits are worked out when the plan follows it.
 */
#include "cli/scan/sweep.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "meter/meter_commands.h"

namespace korvane::cli {

using std::chrono::milliseconds;

std::vector<LineSetting> EverySetting(std::span<const std::uint32_t> bauds,
                                      std::span<const meter::LineParity> parities) {
    std::vector<LineSetting> settings;
    for (const std::uint32_t baud : bauds)
        for (const meter::LineParity parity : parities)
            settings.push_back({baud, parity});
    return settings;
}

Sweep::Sweep(SweepPlan plan) : m_plan(std::move(plan)) {}

milliseconds Sweep::Limit(const LineSetting& setting) const {
    if (m_plan.limit)
        return *m_plan.limit;
    return meter::ReplyTimeout(meter::MC_READ_METER_NUMBER, setting.baud, setting.parity);
}

// Until something has been heard at this setting there is no turnaround to go by, so the full
// limit is waited.
milliseconds Sweep::Wait(const LineSetting& setting) const {
    const milliseconds limit = Limit(setting);
    if (!m_plan.follow || !m_turnaround)
        return limit;
    const milliseconds reply = meter::LineTime(
        meter::ExpectedReplyLength(meter::MC_READ_METER_NUMBER), setting.baud, setting.parity);
    const milliseconds turnaround = *m_turnaround;
    const milliseconds wait = reply + turnaround + std::max(turnaround / 2, kSweepMargin);
    // The floor is cut to the limit first, since clamp needs its lower bound no higher than its
    // upper.
    return std::clamp(wait, std::min(kSweepWaitFloor, limit), limit);
}

std::optional<SweepAsk> Sweep::Next() {
    if (m_waiting)
        Took({});  // a question left unanswered heard nothing
    while (!m_over && m_setting < m_plan.settings.size()) {
        const LineSetting& setting = m_plan.settings[m_setting];
        SweepAsk ask;
        ask.setting = m_setting;
        ask.new_setting = !m_started;
        // Without a probe the setting counts as live unheard, so its addresses are asked straight
        // away.
        if (!m_started && !m_plan.addresses.empty() && !m_plan.probe) {
            m_live = true;
            ++m_liveSettings;
        }
        if (m_plan.addresses.empty()) {
            if (m_started) {
                NextSetting();
                continue;
            }
            ask.kind = SweepAsk::Kind::Broadcast;
        } else if (!m_live) {
            if (m_started) {
                NextSetting();  // the probe heard nothing
                continue;
            }
            ask.kind = SweepAsk::Kind::Probe;
            ++m_probes;
        } else {
            // The index moves on only after an address question at this setting, so a probe does
            // not use up the first address, and a repeat asks the same one again.
            if (m_repeat)
                m_repeat = false;
            else if (m_started && m_ask.kind == SweepAsk::Kind::Address)
                ++m_next;
            if (m_next >= m_plan.addresses.size()) {
                NextSetting();
                continue;
            }
            ask.kind = SweepAsk::Kind::Address;
            ask.address_index = m_next;
            ask.address = m_plan.addresses[m_next];
            ++m_addressesAsked;
        }
        m_started = true;
        ask.wait = Wait(setting);
        if (ask.kind == SweepAsk::Kind::Address) {
            if (m_addressWaits.empty() || m_addressWaits.back().setting != m_setting)
                m_addressWaits.push_back({m_setting, ask.wait});
            m_addressWaits.back().wait = ask.wait;
        }
        // A late answer is timed from the question before it, but only within one setting.
        m_previousWait = m_ask.setting == m_setting ? m_ask.wait : milliseconds(0);
        m_ask = ask;
        m_waiting = true;
        return ask;
    }
    m_over = true;
    return std::nullopt;
}

void Sweep::NoteTurnaround(const SweepHeard& heard, milliseconds before) {
    if (heard.kind == SweepHeard::Kind::Nothing)
        return;
    const LineSetting& setting = m_plan.settings[m_setting];
    // For example, a 30 ms reply ending 20 ms into this question, after an earlier wait of 50 ms,
    // gives 50 + 20 - 30 = 40 ms of turnaround.
    const auto last = milliseconds(static_cast<long long>(std::ceil(heard.last_byte_ms)));
    const milliseconds seen =
        std::max(milliseconds(0),
                 before + last - meter::LineTime(heard.bytes, setting.baud, setting.parity));
    // The slowest answer counts, so a quick meter cannot shorten the wait for a slow one.
    m_turnaround = m_turnaround ? std::max(*m_turnaround, seen) : seen;
}

void Sweep::Took(const SweepHeard& heard) {
    if (!m_waiting)
        return;
    m_waiting = false;
    const bool meter = heard.kind == SweepHeard::Kind::Meter;
    switch (m_ask.kind) {
        case SweepAsk::Kind::Broadcast:
            // Bytes that make no whole reply still show that something talks at this setting.
            if (heard.kind != SweepHeard::Kind::Nothing)
                ++m_liveSettings;
            NoteTurnaround(heard, milliseconds(0));
            if (meter)
                Find(heard.from);
            break;
        // A meter that answers the probe is not recorded here; it is found when its own address is
        // asked.
        case SweepAsk::Kind::Probe:
            NoteTurnaround(heard, milliseconds(0));
            if (heard.kind != SweepHeard::Kind::Nothing) {
                m_live = true;
                ++m_liveSettings;
            }
            break;
        case SweepAsk::Kind::Address:
            if (meter && heard.from != m_ask.address) {
                // The answer of a meter asked before, too late for its own wait: the wait
                // grows past it, and this address gets a wait of its own once more.
                NoteTurnaround(heard, m_previousWait);
                const bool listed = std::find(m_plan.addresses.begin(), m_plan.addresses.end(),
                                              heard.from) != m_plan.addresses.end();
                if (listed)
                    Find(heard.from);
                // A second late answer in a row does not repeat the address again, so late meters
                // cannot hold the sweep on one address.
                m_repeat = !m_repeatedOnce;
                m_repeatedOnce = m_repeat;
                return;
            }
            m_repeatedOnce = false;
            NoteTurnaround(heard, milliseconds(0));
            if (meter)
                Find(heard.from);
            break;
    }
}

void Sweep::Unreachable() {
    m_waiting = false;
    if (!m_over && m_setting < m_plan.settings.size())
        NextSetting();
}

void Sweep::Find(std::uint8_t address) {
    // A meter heard twice at one setting is kept once, but the same address at another setting is
    // a new find.
    for (const SweepFound& found : m_found)
        if (found.setting == m_setting && found.address == address)
            return;
    m_found.push_back({m_setting, address});
    ++m_foundHere;
    if (m_plan.first)
        m_over = true;
}

void Sweep::NextSetting() {
    // Checked only as a setting is left, so its remaining addresses are still asked after a find,
    // unless the plan stops at the first.
    if (m_foundHere > 0 && !m_plan.all)
        m_over = true;
    ++m_setting;
    m_started = false;
    m_live = false;
    m_next = 0;
    m_repeat = false;
    m_repeatedOnce = false;
    // Turnaround is learned afresh at each setting, starting again from the full limit.
    m_turnaround.reset();
    m_foundHere = 0;
}

}  // namespace korvane::cli
