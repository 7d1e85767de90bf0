// The traffic monitor: a window beside the main dialog that lists every request and reply
// of the meter commands and the raw hex line with what they mean, says when a meter
// command got no reply, and saves the list as CSV. Its chart ("曲线") shows the values of
// one command over time, and for the energy the load. It only watches; its one action on
// the line is "重复", which presses the last meter command's button again every N seconds.
//
// The main dialog decides what comes back through its exchange (meter/exchange.h) and hands
// over what it sends and each outcome (Sent, Observe); the window tells a missing reply by
// asking the same exchange when the wait runs out. The window is made, hidden, with the
// main dialog and records from then on; closing it hides it, and its rows stay until 清除
// or the end of the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serial_engine.h"
#include "meter/exchange.h"
#include "meter/reply_decoder.h"
#include "platform/dialog/framework.h"
#include "ui/energy_rate.h"
#include "ui/traffic_log.h"

class CTrafficMonitorDlg : public CDialog {
public:
    // engine: the port whose traffic is shown (its speed gives the default reply time-out);
    // exchange: the main dialog's, which decides the replies on that port; portOpen: whether
    // the port is open and may be used now (the main dialog's PortOpen).
    CTrafficMonitorDlg(CSerialEngine& engine, korvane::meter::Exchange& exchange,
                       std::function<bool()> portOpen);

    // How many rows the list keeps (TrafficLog::kDefaultCap unless set); the rows so far go.
    void SetRowCap(std::size_t cap);

    // Makes the window, hidden, so that it records from the start of the program.
    void Start(CWnd* owner);
    // Shows the window over owner (placed beside it the first time), or brings it to the
    // front when it shows already.
    void Open(CWnd* owner);

    // Rows of traffic were added since the log was last saved or cleared.
    bool HasUnsavedRows() const { return m_bUnsaved && !m_log.empty(); }
    // Asks where, and saves the rows there; false when cancelled or the save failed.
    bool SaveAs();
    // True when the rows may go (清除, the end of the program): none unsaved, or asked in a
    // box of window whether to save them, the operator saved them or let them go.
    bool MayDropRows(CWnd& window);

    // Bytes written to the port; tag is the meter command they are (MC_NONE for the raw
    // line).
    void Sent(std::span<const std::uint8_t> bytes, std::int32_t tag);
    // A register request of the register window: it waits for its reply as a meter command
    // does, and "重复" does not take it up.
    void SentRegisters(std::span<const std::uint8_t> bytes);
    // What the exchange made of a received chunk or of a wait that ran out. The echo is a
    // row of its own; the reply gets its verdict, as the dialog's result field shows it.
    void Observe(const korvane::meter::ExchangeOutcome& outcome);
    // Adds the no-reply row when the wait for a reply has run out by now, and sets the
    // timer for a wait still running.
    void CheckReply(korvane::meter::Exchange::Clock::time_point now);

    // The port opened (its name, and its baud rate and parity as the main dialog shows
    // them), closed, or went away while open: a row each, so that a saved log shows the
    // sessions. Closed and gone end "重复", and break the chart's lines of the port.
    void PortOpened(std::string_view port, std::string_view line);
    void PortClosed();
    void PortGone();

    // "重复" runs: a bad reply is then only a row, as a box would hold up the polling. The
    // window records shown or not, paused or not, so the row is there when it is looked at.
    bool IsRepeating() const { return m_bRepeating; }

    // How long a meter command waits for its reply: the time-out chosen in the window, or
    // the reply's own at the port's speed ("自动", and while the window is closed).
    std::chrono::milliseconds ReplyTimeout(std::int32_t tag) const;
    // The same for a register request.
    std::chrono::milliseconds RegisterReplyTimeout(std::span<const std::uint8_t> request) const;

    // The words of the rows, in the window's language (set when the window is made).
    const korvane::meter::TrafficWords& Words() const { return m_words; }

    const korvane::ui::TrafficLog& Log() const { return m_log; }

protected:
    BOOL OnInitDialog() override;
    // Enter closes nothing; Escape and the close box hide the window, which keeps its rows.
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
    using SteadyClock = korvane::meter::Exchange::Clock;

    void AddRow(korvane::ui::TrafficDirection direction, std::span<const std::uint8_t> bytes,
                std::string meaning);
    // A row that marks the port's session (opened, closed, gone). Alone it is nothing to
    // save: opening the port and ending the program asks no question.
    void AddSessionRow(std::string meaning);
    // The list shows every row of the log; redrawAll when the rows shown so far changed.
    void ShowRows(bool redrawAll);
    void SetReplyTimer(SteadyClock::time_point now);
    void StopRepeat();
    // Puts a reply's value on the chart when it is one of the chart's command, on the line
    // of the meter that sent it (reply is the reply's bytes; its first is the address).
    void Plot(std::int32_t tag, const korvane::meter::ReplyOutcome& outcome,
              std::span<const std::uint8_t> reply);
    // The chart starts over for command tag.
    void StartChart(std::int32_t tag);
    // The lines of the meter at address on the port open now (every meter there for the
    // broadcast address, or for none) break here: the line was lost, or the energy cleared.
    void BreakChartLines(std::optional<std::uint8_t> address);
    CListCtrl* List() const;
    CChartCtrl* Chart() const;
    // The time-out chosen in the window; none for "自动".
    std::optional<std::chrono::milliseconds> ChosenTimeout() const;

    CSerialEngine& m_comm;
    const std::function<bool()> m_portOpen;
    CWnd* m_pOwner = nullptr;
    bool m_bPlaced = false;   // shown beside the owner once; then where the operator left it
    bool m_bUnsaved = false;  // see HasUnsavedRows
    std::size_t m_nRowCap = korvane::ui::TrafficLog::kDefaultCap;
    korvane::ui::TrafficLog m_log;
    korvane::meter::TrafficWords m_words;
    korvane::meter::Exchange& m_exchange;
    std::int32_t m_nLastCommand = 0;    // the last meter command sent, which "重复" takes up
    std::int32_t m_nRepeatCommand = 0;  // the command "重复" presses while it runs
    std::int32_t m_nChartCommand = 0;   // the command whose values the chart shows
    // A meter on the chart: its value is series 2k and its load series 2k + 1, for the k-th
    // meter (port and address) whose value came since the chart started over.
    struct ChartMeter {
        std::string port;
        std::uint8_t address = 0;
        korvane::ui::EnergyRate rate;
        std::optional<double> last;  // its last value
    };
    std::vector<ChartMeter> m_chartMeters;
    std::string m_strPort;  // the port open now
    // A meter command this window recorded still waits: its missing reply is shown. One
    // sent before the window was made is not.
    bool m_bWaitShown = false;
    bool m_bPaused = false;
    bool m_bRepeating = false;
    std::string m_strCell;  // the text of the cell the list asked for last
};

// The repeat interval as typed (重复, and the register window's poll): a whole number of
// seconds from 1 to 3600.
std::optional<int> RepeatSeconds(const CString& text);
