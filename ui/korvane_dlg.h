// The main dialog: port choice, open and close, meter commands and the raw hex line.
//
// Where its parts live:
// - ui/korvane_dlg.cpp: message map, start-up (OnInitDialog, the port list), the port
//   list read again as it drops down (OnDropDownPorts), OnOpenClose, OnCommError (a
//   device that has gone closes the port), the system menu, painting and the drag icon;
// - ui/meter_commands_dlg.cpp: the thirteen command handlers (OnReadMeterNumber to
//   OnInitMeter, over SendMeterCommand) and DecodeReply, over m_exchange;
// - ui/raw_hex_line.cpp: OnSend, OnCommReceive and the hex conversions;
// - ui/command_controls.h: which button, value control and result control each command has;
// - ui/traffic_monitor_dlg.cpp: the traffic monitor window, fed from the send and receive
//   paths (m_dlgMonitor);
// - ui/register_dlg.cpp: the register window, whose requests go out through
//   SendRegisterRequest and whose replies DecodeReply hands back (m_dlgRegisters).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/serial_engine.h"
#include "meter/exchange.h"
#include "platform/comm/port_open.h"
#include "platform/dialog/framework.h"
#include "ui/register_dlg.h"
#include "ui/traffic_monitor_dlg.h"

class CKorvaneDlg : public CDialog {
public:
    CKorvaneDlg();
    ~CKorvaneDlg() override;

    CSerialEngine m_comm;
    CString m_strSend;
    std::int32_t m_nLastCommand;
    HICON m_hIcon;
    // What comes back for each request sent: the echo taken off, the reply decided, a
    // missing reply told.
    korvane::meter::Exchange m_exchange;
    // The traffic monitor; it watches m_comm and m_exchange, so it comes after them.
    CTrafficMonitorDlg m_dlgMonitor{m_comm, m_exchange, [this] { return PortOpen(); }};
    // The register window, made when it first opens; its requests go out through this dialog.
    CRegisterDlg m_dlgRegisters{*this};

    // Sends a register request of the register window through the open port and the
    // exchange, shown in the monitor; how long its reply is waited for, or none when the
    // port is not open. Its reply goes to the register window, not to a command's field.
    std::optional<std::chrono::milliseconds> SendRegisterRequest(
        const korvane::meter::RegisterSpec& desc, std::span<const std::uint8_t> request);
    // The meter the dialog addresses (表号), or none when the field holds no address 1-255.
    std::optional<std::uint8_t> MeterAddress() const;
    // The port is open and the dialog's to use: not while a network port still connects,
    // since the opener thread has m_comm until it is done.
    bool PortOpen() const;

    BOOL PreTranslateMessage(MSG* msg) override;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // 退出, Enter, Escape and the close box end the dialog, after one question when the
    // monitor holds rows never saved.
    void OnOK() override;
    void OnCancel() override;

    // lParam kReceiveTurn: the dialog's own call, never left to a turn already posted.
    LRESULT OnCommReceive(WPARAM wParam, LPARAM lParam);
    static constexpr LPARAM kReceiveTurn = 1;
    LRESULT OnCommError(WPARAM wParam, LPARAM lParam);
    LRESULT OnPortOpenDone(WPARAM wParam, LPARAM lParam);
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnDropDownPorts();
    void OnOpenClose();
    void OnSend();
    void OnReadMeterNumber();
    void OnSetMeterNumber();
    void OnReadBaudRate();
    void OnSetBaudRate();
    void OnReadParity();
    void OnSetParity();
    void OnReadCycleTime();
    void OnSetCycleTime();
    void OnReadEnergy();
    void OnClearEnergy();
    void OnRelayTrip();
    void OnRelayClose();
    void OnInitMeter();

    DECLARE_MESSAGE_MAP()

    // Carries out what a received chunk comes to under m_nLastCommand, as m_exchange
    // decides it, and shows it in the monitor.
    void DecodeReply(const BYTE* chunk, int length);

private:
    // The shared steps of the thirteen command buttons.
    void SendMeterCommand(std::int32_t tag);

    // Closes the port and puts the controls in the closed state.
    void ClosePort();
    // The controls of the port's two states; the open one records the open in the monitor
    // (the port's name, and its baud rate and parity as the lists show them).
    void ShowOpened(const std::string& port, const std::string& line);
    void ShowClosed();

    // A network port opens on a thread of its own, so that the window keeps working while
    // its server is reached (up to the connect time-out) and 关闭, Esc or the close box can
    // give the connect up. The opener has m_comm until it posts that it is done.
    struct PendingOpen;
    static unsigned RunOpener(void* pending);
    // False when no thread could be started.
    bool StartOpener(const std::string& path, DWORD baud, BYTE parity, const std::string& port,
                     const std::string& line);
    // The open that was pending, its thread ended.
    std::unique_ptr<PendingOpen> JoinOpener();
    // Gives the pending open up, if there is one, and puts the controls in the closed state;
    // a port that opened meanwhile is closed again.
    void GiveUpOpen();
    // The same without the controls, which may be gone.
    void DropOpener();
    std::unique_ptr<PendingOpen> m_pendingOpen;
    // Tells the opener's message from that of an open given up before.
    WPARAM m_nOpenSerial = 0;

    // True when the program may end: nothing unsaved, or the operator saved it or let it go.
    bool MayEnd();

    // Tells the monitor of a wait for a reply that has run out by now, before whatever
    // happens now.
    void ObserveExpiry();

    // Shows the box with this text unless a box of the receive path is open already;
    // false when it did not show. Each box runs a nested loop that takes the next chunk, so
    // without the rule a line that keeps delivering garbage would pile them up.
    bool ShowReceiveBox(UINT text);

    // True while a box of the receive path (a bad frame, the port gone) is open.
    bool m_bReceiveBoxOpen = false;
    // A "收到错误帧！" box has told of a bad reply since the last request went out: on a
    // noisy line each OK would bring the next box at once, and 关闭 could never be pressed.
    // The later bad frames are rows in the monitor.
    bool m_bBadFrameTold = false;
    // The port went away while another box of the receive path was open: told after it.
    bool m_bGonePending = false;
    // True while the loss of the port is being told (see OnCommError).
    bool m_bTellingGone = false;
    // OnCommReceive has posted itself the rest of a long run: the engine's notifications
    // meanwhile leave it to that one.
    bool m_bReceiveRepost = false;
    // The last request went out for the register window (SendRegisterRequest).
    bool m_bRegisterRequest = false;
    // Ctrl+M opens the traffic monitor.
    HACCEL m_hAccel = nullptr;

    CComboBox* Combo(int id) const { return static_cast<CComboBox*>(GetDlgItem(id)); }
};

// The second line of the "打开串口失败" box: why the port did not open and what to do.
CString OpenFailureText(const korvane::platform::PortOpenFailure& failure);

// Fills the port list with the data of the registry's serial port values, in the
// registry's order, each hardware port with its adapter's maker, product and serial number
// as tool tip; says "没有串口!!!" when the key has no values.
void EnumSerialPorts(CComboBox* ports);
