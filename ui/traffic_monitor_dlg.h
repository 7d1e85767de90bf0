// The traffic monitor: a window beside the main dialog that lists every request and reply
// of the meter commands and the raw hex line with what they mean, says when a meter
// command got no reply, and saves the list as CSV. Its chart ("曲线") shows the values of
// one command over time, and for the energy the load. It only watches; its one action on
// the line is "重复", which presses the last meter command's button again every N seconds.
//
// The main dialog hands over what it sends and each received chunk as its echo rule split
// it (Sent, Received); while the window is closed both do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/serial_engine.h"
#include "meter/echo.h"
#include "meter/reply_decoder.h"
#include "meter/traffic.h"
#include "platform/dialog/framework.h"
#include "ui/energy_rate.h"
#include "ui/traffic_log.h"

class CTrafficMonitorDlg : public CDialog {
public:
    // engine: the port whose traffic is shown (its speed gives the default reply time-out).
    explicit CTrafficMonitorDlg(CSerialEngine& engine);

    // How many rows the list keeps (TrafficLog::kDefaultCap unless set); takes effect at
    // the next opening.
    void SetRowCap(std::size_t cap) { m_nRowCap = cap; }

    // Opens the window over owner, or brings it to the front when it is open already.
    void Open(CWnd* owner);

    // Bytes written to the port; tag is the meter command they are (MC_NONE for the raw
    // line).
    void Sent(std::span<const std::uint8_t> bytes, std::int32_t tag);
    // A received chunk, split into the adapter's echo and the rest, and the command whose
    // reply the dialog decodes it as. The echo is a row of its own; the rest gets the
    // decoder's verdict, as the dialog's result field does.
    void Received(const korvane::meter::EchoSplit& split, std::int32_t tag);

    const korvane::ui::TrafficLog& Log() const { return m_log; }

protected:
    BOOL OnInitDialog() override;
    // Enter closes nothing; Escape and the close box close the window.
    void OnOK() override;
    void OnCancel() override;

    void OnClear();
    void OnPause();
    void OnSave();
    void OnRepeat();
    void OnView();
    void OnSaveImage();
    void OnTimer(UINT_PTR id);
    // The list and the chart fill the window below the buttons.
    void OnSize(UINT type, int cx, int cy);
    void OnGetDispInfo(NMHDR* header, LRESULT* result);

    DECLARE_MESSAGE_MAP()

private:
    using SteadyClock = korvane::meter::ReplyWatch::Clock;

    void AddRow(korvane::ui::TrafficDirection direction, std::span<const std::uint8_t> bytes,
                std::string meaning);
    // Adds the no-reply row when the wait for a reply has run out by now, and sets the
    // timer for a wait still running.
    void CheckReply(SteadyClock::time_point now);
    std::chrono::milliseconds ReplyTimeout(std::int32_t tag) const;
    void StopRepeat();
    // Puts a reply's value on the chart when it is one of the chart's command.
    void Plot(std::int32_t tag, const korvane::meter::ReplyOutcome& outcome);
    // The chart starts over for command tag.
    void StartChart(std::int32_t tag);
    CListCtrl* List() const;
    CChartCtrl* Chart() const;

    CSerialEngine& m_comm;
    CWnd* m_pOwner = nullptr;
    // Where the window was when it closed, for the next opening in this session.
    std::optional<RECT> m_lastPlace;
    std::size_t m_nRowCap = korvane::ui::TrafficLog::kDefaultCap;
    korvane::ui::TrafficLog m_log;
    korvane::meter::ReplyWatch m_watch;
    std::int32_t m_nLastCommand = 0;   // the last meter command sent, for "重复"
    std::int32_t m_nChartCommand = 0;  // the command whose values the chart shows
    korvane::ui::EnergyRate m_rate;
    bool m_bPaused = false;
    bool m_bRepeating = false;
    std::string m_strCell;  // the text of the cell the list asked for last
};
