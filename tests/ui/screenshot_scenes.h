// What the documentation's pictures show in the monitor, for the screenshot programs of
// both sides (tests/ui/screenshot.cpp, tests/windows_ui/screenshot_win32.cpp): a few
// commands and replies, and a running test on the chart.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "ui/energy_rate.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace korvane::screenshot {

namespace dt = korvane::dialog::testing;
namespace meter = korvane::meter;

inline std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = meter::Crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// What the dialog hands the monitor for a few commands: replies of each kind, then a
// command that gets none.
inline bool ShowTraffic(CKorvaneDlg& main) {
    CTrafficMonitorDlg& monitor = main.m_dlgMonitor;
    struct Exchange {
        std::int32_t tag;
        std::string value;
        std::vector<std::uint8_t> reply;
    };
    const std::vector<Exchange> exchanges = {
        {meter::MC_READ_ENERGY, "", Sealed({0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66})},
        {meter::MC_SET_CYCLE_TIME, "12", Sealed({0x01, 0x10, 0x00, 0x0A, 0x00, 0x02})},
        {meter::MC_READ_CYCLE_TIME, "", Sealed({0x01, 0x03, 0x04, 0x41, 0x40, 0x00, 0x00})},
        {meter::MC_SET_METER_NUMBER, "0", Sealed({0x01, 0x90, 0x03})},
        {meter::MC_READ_ENERGY, "", {}},
    };
    for (const Exchange& exchange : exchanges) {
        const auto request = meter::BuildCommandRequest(exchange.tag, "1", exchange.value);
        if (!request)
            return false;
        const auto now = meter::Exchange::Clock::now();
        main.m_exchange.Sent(exchange.tag, request->Bytes(), now,
                             monitor.ReplyTimeout(exchange.tag));
        monitor.Sent(request->Bytes(), exchange.tag);
        if (!exchange.reply.empty())
            monitor.Observe(*main.m_exchange.Received(exchange.reply, now));
    }
    return dt::RunEventsUntil([&] { return monitor.Log().size() == 2 * exchanges.size(); }, 10000);
}

// A running test of half an hour, a reading every ten seconds, under a load that steps
// from 1.2 kW to 2.5 kW and down to 0.8 kW: what the chart shows of it.
inline void ShowRunningTest(CTrafficMonitorDlg& monitor) {
    auto& chart = *static_cast<CChartCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_CHART));
    chart.DeleteAllPoints();
    korvane::ui::EnergyRate rate;
    const auto start = std::chrono::system_clock::now() - std::chrono::minutes(30);
    double kWh = 123.45;
    for (int step = 0; step <= 180; ++step) {
        const double kW = step < 60 ? 1.2 : step < 120 ? 2.5 : 0.8;
        const auto time = start + std::chrono::seconds(10 * step);
        // The meter counts in hundredths of a kWh.
        const double shown = std::floor(kWh * 100) / 100;
        const std::int64_t ms =
            std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
        chart.AddPoint(0, ms, shown);
        if (const auto load = rate.Add(time, shown))
            chart.AddPoint(1, ms, *load);
        kWh += kW * 10 / 3600;
    }
    monitor.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_TRAFFIC_VIEW, BN_CLICKED), 0);
}

}  // namespace korvane::screenshot
