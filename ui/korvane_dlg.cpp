#include "ui/korvane_dlg.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "meter/meter_commands.h"
#include "platform/comm/baud_rates.h"
#include "platform/comm/net/network_port.h"
#include "platform/comm/port_list.h"
#include "platform/comm/port_open.h"
#include "platform/dialog/registry.h"
#include "ui/about_dlg.h"
#include "ui/command_controls.h"
#include "ui/resource.h"
#include "ui/ui_text.h"

// The port list leaves out every port whose path the engine could not take.
static_assert(CSerialEngine::kNameSize - 2 == korvane::platform::kMaxPortPathLength);

namespace {

// The rates both baud rate lists offer, in their order.
constexpr std::uint32_t kDialogBaudRates[] = {1200, 2400, 9600};
static_assert(std::ranges::all_of(kDialogBaudRates, korvane::platform::IsStandardBaudRate),
              "the dialog offers only rates that every serial driver knows");

// Posted by the opener thread when the open has ended; wParam is the open's serial number.
constexpr UINT WM_PORT_OPEN_DONE = WM_USER + 0x300;

}  // namespace

struct CKorvaneDlg::PendingOpen {
    CSerialEngine* engine;
    HWND window;
    WPARAM serial;
    std::string path;
    DWORD baud;
    BYTE parity;
    std::string port;
    std::string line;
    korvane::platform::NetworkOpenCancel cancel;
    HANDLE thread = nullptr;
    // The outcome, written by the opener thread before it posts WM_PORT_OPEN_DONE.
    std::mutex mutex;
    bool opened = false;
    korvane::platform::PortOpenFailure failure;
};

BEGIN_MESSAGE_MAP(CKorvaneDlg, CDialog)
ON_MESSAGE(SPN_RECEIVE, &CKorvaneDlg::OnCommReceive)
ON_MESSAGE(SPN_ERROR, &CKorvaneDlg::OnCommError)
ON_MESSAGE(WM_PORT_OPEN_DONE, &CKorvaneDlg::OnPortOpenDone)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_CBN_DROPDOWN(IDC_PORT, &CKorvaneDlg::OnDropDownPorts)
ON_BN_CLICKED(IDC_OPEN_CLOSE, &CKorvaneDlg::OnOpenClose)
ON_BN_CLICKED(IDC_SEND, &CKorvaneDlg::OnSend)
ON_BN_CLICKED(IDC_READ_METER_NUMBER, &CKorvaneDlg::OnReadMeterNumber)
ON_BN_CLICKED(IDC_SET_METER_NUMBER, &CKorvaneDlg::OnSetMeterNumber)
ON_BN_CLICKED(IDC_READ_BAUD_RATE, &CKorvaneDlg::OnReadBaudRate)
ON_BN_CLICKED(IDC_SET_BAUD_RATE, &CKorvaneDlg::OnSetBaudRate)
ON_BN_CLICKED(IDC_READ_PARITY, &CKorvaneDlg::OnReadParity)
ON_BN_CLICKED(IDC_SET_PARITY, &CKorvaneDlg::OnSetParity)
ON_BN_CLICKED(IDC_READ_CYCLE_TIME, &CKorvaneDlg::OnReadCycleTime)
ON_BN_CLICKED(IDC_SET_CYCLE_TIME, &CKorvaneDlg::OnSetCycleTime)
ON_BN_CLICKED(IDC_READ_ENERGY, &CKorvaneDlg::OnReadEnergy)
ON_BN_CLICKED(IDC_CLEAR_ENERGY, &CKorvaneDlg::OnClearEnergy)
ON_BN_CLICKED(IDC_RELAY_TRIP, &CKorvaneDlg::OnRelayTrip)
ON_BN_CLICKED(IDC_RELAY_CLOSE, &CKorvaneDlg::OnRelayClose)
ON_BN_CLICKED(IDC_INIT_METER, &CKorvaneDlg::OnInitMeter)
END_MESSAGE_MAP()

CKorvaneDlg::CKorvaneDlg()
    : CDialog(IDD_KORVANE_DIALOG, nullptr), m_nLastCommand(korvane::meter::MC_NONE) {
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : LoadIconResource(IDR_MAINFRAME);
}

CKorvaneDlg::~CKorvaneDlg() {
    // The opener thread must be done with m_comm before it goes.
    DropOpener();
}

void CKorvaneDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_SEND_TEXT, m_strSend);
}

BOOL CKorvaneDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    if (CMenu* systemMenu = GetSystemMenu(FALSE)) {
        CString about;
        about.LoadString(IDS_ABOUTBOX);
        CString monitor;
        monitor.LoadString(IDS_TRAFFIC_MONITOR);
        CString registers;
        registers.LoadString(IDS_REGISTERS);
        if (!about.IsEmpty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            if (!monitor.IsEmpty())
                systemMenu->AppendMenu(MF_STRING, IDM_TRAFFIC_MONITOR, monitor);
            if (!registers.IsEmpty())
                systemMenu->AppendMenu(MF_STRING, IDM_REGISTERS, registers);
            systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    m_hAccel = LoadAcceleratorsResource(IDR_MAIN_ACCELERATORS);

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_comm.m_hOwnerWnd = m_hWnd;
    // The monitor records from the start, shown or not.
    m_dlgMonitor.Start(this);

    EnumSerialPorts(Combo(IDC_PORT));
    Combo(IDC_PORT)->SetCurSel(0);
    for (int id : {IDC_BAUD_RATE, IDC_METER_BAUD_RATE}) {
        for (const std::uint32_t rate : kDialogBaudRates)
            Combo(id)->AddString(std::to_string(rate).c_str());
        Combo(id)->SetCurSel(2);
    }
    for (int id : {IDC_PARITY, IDC_METER_PARITY}) {
        for (const char* parity : {"NONE", "EVEN", "ODD"})
            Combo(id)->AddString(parity);
        Combo(id)->SetCurSel(0);
    }

    GetDlgItem(IDC_SEND)->EnableWindow(FALSE);

    SetDlgItemText(IDC_ADDRESS, "1");
    SetDlgItemText(IDC_NEW_METER_NUMBER, "1");
    SetDlgItemText(IDC_NEW_CYCLE_TIME, "3");
    // The status labels carry a placeholder in the template; no result shows before a reply.
    for (const CommandControls& command : kCommandControls)
        SetDlgItemText(command.result, "");

    GetDlgItem(IDC_INIT_METER)->ShowWindow(SW_HIDE);
    GetDlgItem(IDC_INIT_METER_STATUS)->ShowWindow(SW_HIDE);
    return TRUE;
}

namespace {

// A network port's address; for an adapter "制造商：FTDI", "产品：..." and "序列号：..." on
// lines of their own, for what sysfs has.
std::string PortToolTip(const std::string& port) {
    // The address of what the name opens: a link of that name comes before the file's.
    if (const auto path = korvane::platform::ResolvePort(port, nullptr);
        path && *path != port && korvane::platform::IsNetworkPortName(*path))
        return *path;
    const korvane::platform::AdapterInfo adapter = korvane::platform::ReadAdapterInfo(port);
    const std::pair<UINT, const std::string&> lines[] = {{IDS_ADAPTER_MAKER, adapter.maker},
                                                         {IDS_ADAPTER_PRODUCT, adapter.product},
                                                         {IDS_ADAPTER_SERIAL, adapter.serial}};
    std::string tip;
    for (const auto& [label, text] : lines) {
        if (!text.empty())
            tip += (tip.empty() ? "" : "\n") + UiText(label).str() + text;
    }
    return tip;
}

bool Listed(CComboBox* ports, const std::string& port) {
    for (int i = 0; i < ports->GetCount(); ++i) {
        CString item;
        ports->GetLBText(i, item);
        if (item.str() == port)
            return true;
    }
    return false;
}

// Adds the registry's serial port values to the list, then the named network ports it does
// not hold (Windows' registry knows only the serial drivers' ports); false when the key
// cannot be opened.
bool AddSerialPorts(CComboBox* ports) {
    HKEY key = nullptr;
    const bool readable = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\SerialComm", 0,
                                        KEY_READ, &key) == static_cast<LONG>(ERROR_SUCCESS);
    for (DWORD index = 0; readable; ++index) {
        char name[256];
        BYTE data[256];
        DWORD nameLength = sizeof(name);
        DWORD dataLength = sizeof(data);
        const LONG result =
            RegEnumValueA(key, index, name, &nameLength, nullptr, nullptr, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        // A value too long for the buffers is left out: a cut device path would name
        // another device, or none.
        if (result != static_cast<LONG>(ERROR_SUCCESS))
            continue;
        const char* port = reinterpret_cast<const char*>(data);
        ports->SetItemToolTip(ports->AddString(port), PortToolTip(port).c_str());
    }
    if (readable)
        RegCloseKey(key);
    for (const korvane::platform::PortEntry& port : korvane::platform::ListPorts().ports) {
        if (port.kind == korvane::platform::PortKind::kNetwork && !Listed(ports, port.name))
            ports->SetItemToolTip(ports->AddString(port.name.c_str()), port.path.c_str());
    }
    return readable;
}

}  // namespace

void EnumSerialPorts(CComboBox* ports) {
    if (AddSerialPorts(ports) && ports->GetCount() == 0)
        AfxMessageBox(UiText(IDS_NO_PORTS));
}

void CKorvaneDlg::OnDropDownPorts() {
    // The list follows the machine: a simulator restarts, an adapter is plugged in. While
    // the port is open or opening the list is disabled and stays as it was.
    if (m_pendingOpen || m_comm.IsOpen())
        return;
    CComboBox* ports = Combo(IDC_PORT);
    const int selected = ports->GetCurSel();
    CString chosen;
    if (selected != CB_ERR)
        ports->GetLBText(selected, chosen);
    ports->ResetContent();
    AddSerialPorts(ports);
    // The choice is kept by name; when that port has gone, no other takes its place.
    for (int i = 0; selected != CB_ERR && i < ports->GetCount(); ++i) {
        CString item;
        ports->GetLBText(i, item);
        if (item == chosen) {
            ports->SetCurSel(i);
            break;
        }
    }
}

CString OpenFailureText(const korvane::platform::PortOpenFailure& failure) {
    using korvane::platform::PortOpenCause;
    switch (failure.cause) {
        case PortOpenCause::kNoPermission:
            if (!failure.group.empty())
                return UiText(IDS_OPEN_NO_PERMISSION_GROUP, failure.group);
            return UiText(IDS_OPEN_NO_PERMISSION_OWNER, failure.owner);
        case PortOpenCause::kNoSuchPort:
        case PortOpenCause::kStaleLink:
        case PortOpenCause::kNoDevice:
            return UiText(IDS_OPEN_NO_DEVICE);
        case PortOpenCause::kInUse:
            return failure.holder.empty() ? UiText(IDS_OPEN_IN_USE)
                                          : UiText(IDS_OPEN_IN_USE_BY, failure.holder);
        case PortOpenCause::kNotSerialPort:
        case PortOpenCause::kDirectory:
            return UiText(IDS_OPEN_NOT_SERIAL);
        case PortOpenCause::kNetwork:
            return UiText(IDS_OPEN_NETWORK, failure.detail);
        case PortOpenCause::kLinkLoop:
        case PortOpenCause::kUntrustedFolder:
        case PortOpenCause::kFailed:
            break;
    }
    // The system's own words for the rest, which the operator can pass on.
    const int errnum = failure.errnum ? failure.errnum : EIO;
    return UiText(IDS_OPEN_SYSTEM_ERROR, std::strerror(errnum));
}

void CKorvaneDlg::OnOpenClose() {
    if (m_pendingOpen) {
        // Asked for by the operator, so without a box.
        GiveUpOpen();
        return;
    }
    if (!m_comm.IsOpen()) {
        // Without a port there is nothing to open; say so rather than let the empty
        // selection fail inside the framework.
        if (Combo(IDC_PORT)->GetCurSel() == CB_ERR) {
            MessageBox(UiText(IDS_NO_PORT_CHOSEN));
            return;
        }
        m_comm.m_dwOptions |= OPT_RX_QUEUE;
        CString baudText;
        Combo(IDC_BAUD_RATE)->GetLBText(Combo(IDC_BAUD_RATE)->GetCurSel(), baudText);
        const auto baud = static_cast<DWORD>(korvane::meter::ParseDecimal(baudText.str()));
        CString parityText;
        Combo(IDC_PARITY)->GetLBText(Combo(IDC_PARITY)->GetCurSel(), parityText);
        BYTE parity = NOPARITY;
        if (parityText == "ODD")
            parity = ODDPARITY;
        else if (parityText == "EVEN")
            parity = EVENPARITY;
        CString port;
        Combo(IDC_PORT)->GetLBText(Combo(IDC_PORT)->GetCurSel(), port);
        const std::string line = baudText.str() + " " + parityText.str();
        // A virtual port is listed by its link's name and opened through the link as it
        // stands now; one that has gone or gone stale since it was listed fails here.
        const std::optional<std::string> path = korvane::platform::ResolvePort(port.str(), nullptr);
        // A server may take its time; an adapter answers at once. Without a thread to spare,
        // a network port opens here too.
        if (path && korvane::platform::IsNetworkPortName(*path) &&
            StartOpener(*path, baud, parity, port.str(), line))
            return;
        if (path && m_comm.Open(path->c_str(), baud, parity)) {
            ShowOpened(port.str(), line);
        } else {
            const CString cause = OpenFailureText(korvane::platform::LastPortOpenFailure());
            MessageBox(UiText(IDS_OPEN_FAILED) + "\n" + cause);
        }
        return;
    }
    ClosePort();
}

bool CKorvaneDlg::StartOpener(const std::string& path, DWORD baud, BYTE parity,
                              const std::string& port, const std::string& line) {
    auto open = std::make_unique<PendingOpen>();
    open->engine = &m_comm;
    open->window = m_hWnd;
    open->serial = ++m_nOpenSerial;
    open->path = path;
    open->baud = baud;
    open->parity = parity;
    open->port = port;
    open->line = line;
    unsigned threadId = 0;
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &RunOpener, open.get(), 0, &threadId);
    if (thread == 0)
        return false;
    open->thread = reinterpret_cast<HANDLE>(thread);
    m_pendingOpen = std::move(open);
    // 关闭 gives the connect up; 发送 waits for the port.
    SetDlgItemText(IDC_OPEN_CLOSE, UiText(IDS_CLOSE));
    for (int id : {IDC_PORT, IDC_BAUD_RATE, IDC_PARITY})
        GetDlgItem(id)->EnableWindow(FALSE);
    return true;
}

unsigned CKorvaneDlg::RunOpener(void* pending) {
    auto* open = static_cast<PendingOpen*>(pending);
    bool opened = false;
    korvane::platform::PortOpenFailure failure;
    {
        const korvane::platform::NetworkOpenCancel::Scope scope(open->cancel);
        opened = open->engine->Open(open->path.c_str(), open->baud, open->parity);
        // Recorded for this thread, so read here.
        if (!opened)
            failure = korvane::platform::LastPortOpenFailure();
    }
    {
        std::lock_guard lock(open->mutex);
        open->opened = opened;
        open->failure = std::move(failure);
    }
    ::PostMessageA(open->window, WM_PORT_OPEN_DONE, open->serial, 0);
    return 0;
}

std::unique_ptr<CKorvaneDlg::PendingOpen> CKorvaneDlg::JoinOpener() {
    std::unique_ptr<PendingOpen> open = std::move(m_pendingOpen);
    WaitForSingleObject(open->thread, INFINITE);
    CloseHandle(open->thread);
    return open;
}

void CKorvaneDlg::GiveUpOpen() {
    if (!m_pendingOpen)
        return;
    DropOpener();
    ShowClosed();
}

void CKorvaneDlg::DropOpener() {
    if (!m_pendingOpen)
        return;
    m_pendingOpen->cancel.Cancel();
    const std::unique_ptr<PendingOpen> open = JoinOpener();
    bool opened;
    {
        std::lock_guard lock(open->mutex);
        opened = open->opened;
    }
    // It may have opened just before it was given up.
    if (opened)
        m_comm.Close(CSerialEngine::kCloseTimeoutMs);
}

LRESULT CKorvaneDlg::OnPortOpenDone(WPARAM wParam, LPARAM) {
    // The note of an open given up comes after it.
    if (!m_pendingOpen || wParam != m_pendingOpen->serial)
        return 0;
    const std::unique_ptr<PendingOpen> open = JoinOpener();
    bool opened;
    korvane::platform::PortOpenFailure failure;
    {
        std::lock_guard lock(open->mutex);
        opened = open->opened;
        failure = open->failure;
    }
    if (!opened) {
        ShowClosed();
        MessageBox(UiText(IDS_OPEN_FAILED) + "\n" + OpenFailureText(failure));
        return 0;
    }
    ShowOpened(open->port, open->line);
    // What the engine told while the port was still opening was left for now.
    const WPARAM number = static_cast<WPARAM>(static_cast<LPARAM>(m_comm.PortNumber()));
    if (m_comm.QueuedBytes() != 0)
        OnCommReceive(number, kReceiveTurn);
    if (m_comm.IsDeviceGone())
        OnCommError(number, SPN_ERROR_DEVICE_GONE);
    return 0;
}

bool CKorvaneDlg::PortOpen() const {
    return !m_pendingOpen && m_comm.IsOpen();
}

void CKorvaneDlg::ShowOpened(const std::string& port, const std::string& line) {
    SetDlgItemText(IDC_OPEN_CLOSE, UiText(IDS_CLOSE));
    GetDlgItem(IDC_PORT)->EnableWindow(FALSE);
    GetDlgItem(IDC_BAUD_RATE)->EnableWindow(FALSE);
    GetDlgItem(IDC_PARITY)->EnableWindow(FALSE);
    GetDlgItem(IDC_SEND)->EnableWindow(TRUE);
    m_dlgMonitor.PortOpened(port, line);
}

void CKorvaneDlg::ClosePort() {
    m_comm.Close(CSerialEngine::kCloseTimeoutMs);
    m_dlgMonitor.PortClosed();
    m_dlgRegisters.PortClosed();
    ShowClosed();
}

void CKorvaneDlg::ShowClosed() {
    SetDlgItemText(IDC_OPEN_CLOSE, UiText(IDS_OPEN));
    GetDlgItem(IDC_PORT)->EnableWindow(TRUE);
    GetDlgItem(IDC_BAUD_RATE)->EnableWindow(TRUE);
    GetDlgItem(IDC_PARITY)->EnableWindow(TRUE);
    GetDlgItem(IDC_SEND)->EnableWindow(FALSE);
}

LRESULT CKorvaneDlg::OnCommError(WPARAM wParam, LPARAM lParam) {
    // Line errors are not shown. A device-gone note that comes after the operator closed the
    // port, or opened another one, is about a device no longer in use; one that comes while
    // a port opens is looked at when the open ends (OnPortOpenDone).
    if (m_pendingOpen || (static_cast<DWORD>(lParam) & SPN_ERROR_DEVICE_GONE) == 0 ||
        wParam != static_cast<WPARAM>(static_cast<LPARAM>(m_comm.m_nPort)) || !m_comm.IsOpen() ||
        !m_comm.IsDeviceGone() || m_bTellingGone) {
        return 0;
    }
    // One box at a time: the loss is told once the open box is answered.
    if (m_bReceiveBoxOpen) {
        m_bGonePending = true;
        return 0;
    }
    m_bTellingGone = true;
    // What arrived before the device went is decoded and shown first.
    if (m_comm.m_rxQueue.LockedSize() != 0)
        OnCommReceive(wParam, kReceiveTurn);
    // Polling ends here, before the box, rather than press buttons of a port that is gone.
    m_dlgMonitor.PortGone();
    m_bGonePending = false;
    ShowReceiveBox(IDS_PORT_GONE);
    m_bTellingGone = false;
    if (m_comm.IsOpen())
        ClosePort();
    return 1;
}

bool CKorvaneDlg::ShowReceiveBox(UINT text) {
    if (m_bReceiveBoxOpen)
        return false;
    m_bReceiveBoxOpen = true;
    MessageBox(UiText(text));
    m_bReceiveBoxOpen = false;
    if (m_bGonePending) {
        m_bGonePending = false;
        OnCommError(static_cast<WPARAM>(static_cast<LPARAM>(m_comm.m_nPort)),
                    SPN_ERROR_DEVICE_GONE);
    }
    return true;
}

bool CKorvaneDlg::MayEnd() {
    return m_dlgMonitor.MayDropRows(*this);
}

void CKorvaneDlg::OnOK() {
    GiveUpOpen();
    if (MayEnd())
        CDialog::OnOK();
}

void CKorvaneDlg::OnCancel() {
    GiveUpOpen();
    if (MayEnd())
        CDialog::OnCancel();
}

void CKorvaneDlg::OnSysCommand(UINT id, LPARAM lParam) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    if ((id & 0xFFF0) == IDM_TRAFFIC_MONITOR) {
        m_dlgMonitor.Open(this);
        return;
    }
    if ((id & 0xFFF0) == IDM_REGISTERS) {
        m_dlgRegisters.Open();
        return;
    }
    CDialog::OnSysCommand(id, lParam);
}

BOOL CKorvaneDlg::PreTranslateMessage(MSG* msg) {
    if (m_hAccel && TranslateAccelerator(m_hWnd, m_hAccel, msg))
        return TRUE;
    return CDialog::PreTranslateMessage(msg);
}

void CKorvaneDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = (rect.right - rect.left - iconWidth + 1) / 2;
    const int y = (rect.bottom - rect.top - iconHeight + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CKorvaneDlg::OnQueryDragIcon() {
    return m_hIcon;
}
