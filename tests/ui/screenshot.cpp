// Renders the main dialog, the About box and the traffic monitor, its list and its chart,
// into PNG files in the directory given, with one simulated meter port in the list, a few
// commands and replies in the monitor and a running test on the chart. Used by
// scripts/screenshot.sh. The window speaks the language the environment chooses
// (KORVANE_LANG=en or zh); the English pictures' names end in "-en".
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "tests/common/pty_pair.h"
#include "tests/common/temp_dir.h"
#include "ui/energy_rate.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace dt = korvane::dialog::testing;
namespace meter = korvane::meter;

namespace {

std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = meter::Crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// What the dialog hands the monitor for a few commands: replies of each kind, then a
// command that gets none.
bool ShowTraffic(CKorvaneDlg& main) {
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
void ShowRunningTest(CTrafficMonitorDlg& monitor) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    dt::Application application(argc, argv);
    const std::string suffix =
        korvane::dialog::UILanguage() == korvane::dialog::kEnglishLanguage ? "-en" : "";
    const auto picture = [&](const char* name) { return out + "/" + name + suffix + ".png"; };

    // A private port directory with one pseudo-terminal, so the list shows a port.
    const korvane::testsupport::TempDir portDir;
    const korvane::testsupport::PtyPair port;
    std::filesystem::create_symlink(port.Path(), portDir.path() + "/meter");
    ::setenv("KORVANE_PORT_DIR", portDir.path().c_str(), 1);

    bool ok = true;
    dt::SetMessageBoxHook([](const dt::MessageBoxRecord&) { return true; });
    dt::SetDialogShownHook([&](CDialog& dialog) {
        dt::ProcessEvents();
        if (dialog.TemplateId() == IDD_ABOUTBOX) {
            ok = dt::GrabToPng(dialog, picture("about-box")) && ok;
        } else {
            ok = dt::GrabToPng(dialog, picture("main-dialog")) && ok;
            dialog.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
            auto& main = static_cast<CKorvaneDlg&>(dialog);
            main.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
            ok = ShowTraffic(main) && ok;
            dt::ProcessEvents();
            ok = dt::GrabToPng(main.m_dlgMonitor, picture("traffic-monitor")) && ok;
            ShowRunningTest(main.m_dlgMonitor);
            dt::ProcessEvents();
            ok = dt::GrabToPng(main.m_dlgMonitor, picture("traffic-chart")) && ok;
        }
        dialog.EndDialog(IDOK);
    });
    {
        CKorvaneDlg dialog;
        AfxGetApp()->m_pMainWnd = &dialog;
        dialog.DoModal();
        AfxGetApp()->m_pMainWnd = nullptr;
    }
    if (!ok)
        std::fputs("could not write the images\n", stderr);
    return ok ? 0 : 1;
}
