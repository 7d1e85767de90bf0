#include "ui/traffic_monitor_dlg.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "meter/reply_decoder.h"

#include "meter/meter_commands.h"
#include "meter/registers.h"
#include "meter/time_text.h"
#include "meter/traffic.h"
#include "ui/command_controls.h"
#include "ui/resource.h"
#include "ui/ui_text.h"

namespace meter = korvane::meter;
using korvane::ui::TrafficColumn;
using korvane::ui::TrafficDirection;
using korvane::ui::TrafficLog;

namespace {

// OnTimer tells the two timers apart by these ids alone, so they must differ. Setting a timer
// again under the same id replaces the running one.
constexpr UINT_PTR kReplyTimer = 1;
constexpr UINT_PTR kRepeatTimer = 2;

// At this limit the interval is 3600 * 1000 = 3,600,000 ms, which still fits the UINT that
// SetTimer takes.
constexpr int kLongestRepeatSeconds = 3600;
// After the automatic choice, IDS_TRAFFIC_AUTOMATIC.
constexpr const char* kTimeouts[] = {"200", "500", "1000", "2000", "5000", "10000"};

// Turns the port's parity code into the form meter::ReplyTimeout takes. Whatever is neither odd
// nor even, NOPARITY included, becomes None.
meter::LineParity LineParityOf(BYTE parity) {
    switch (parity) {
        case ODDPARITY:
            return meter::LineParity::Odd;
        case EVENPARITY:
            return meter::LineParity::Even;
        default:
            return meter::LineParity::None;
    }
}

// "通讯记录-20260301-140509", from the local time now.
std::string SuggestedFileStem() {
    return UiText(IDS_TRAFFIC_FILE_STEM, meter::StampText(std::chrono::system_clock::now())).str();
}

// A meter command's name in the window's language: its button's text.
std::string_view CommandName(std::int32_t tag) {
    // Goes from the tag to a button id and from there to the button's caption in the main dialog's
    // template, so no window has to exist. The result is empty when the tag has no controls or the
    // template lacks the button.
    const CommandControls* controls = FindCommandControls(tag);
    const auto* dialog = korvane::dialog::FindDialogTemplate(IDD_KORVANE_DIALOG);
    if (!controls || !dialog)
        return {};
    for (const korvane::dialog::ControlTemplate& control : dialog->controls) {
        if (control.id == controls->button)
            return control.text;
    }
    return {};
}

// What the rows say, in the window's language.
meter::TrafficWords MeterWords() {
    return {
        .meter = UiTextView(IDS_TRAFFIC_METER),
        .broadcast = UiTextView(IDS_TRAFFIC_BROADCAST),
        .read_holding = UiTextView(IDS_TRAFFIC_READ_HOLDING),
        .read_input = UiTextView(IDS_TRAFFIC_READ_INPUT),
        .write_registers = UiTextView(IDS_TRAFFIC_WRITE_REGISTERS),
        .vendor = UiTextView(IDS_TRAFFIC_VENDOR),
        .function = UiTextView(IDS_TRAFFIC_FUNCTION),
        .bad_crc = UiTextView(IDS_TRAFFIC_BAD_CRC),
        .too_short = UiTextView(IDS_TRAFFIC_TOO_SHORT),
        .mismatch = UiTextView(IDS_TRAFFIC_MISMATCH),
        .no_command = UiTextView(IDS_TRAFFIC_NO_COMMAND),
        .success = UiTextView(IDS_RESULT_SUCCESS),
        .failure = UiTextView(IDS_RESULT_FAILURE),
        .exception = UiTextView(IDS_TRAFFIC_EXCEPTION),
        .exception_words = korvane::dialog::UILanguage() == korvane::dialog::kEnglishLanguage
                               ? &meter::ModbusException::en
                               : &meter::ModbusException::zh,
        .command_name = &CommandName,
    };
}

korvane::ui::TrafficLogWords LogWords() {
    // The captions go by position: OnInitDialog uses the same index for the widths, and
    // OnGetDispInfo casts it to TrafficColumn. A column moved here must move in all three.
    return {
        .columns = {UiTextView(IDS_TRAFFIC_COLUMN_TIME), UiTextView(IDS_TRAFFIC_COLUMN_DIRECTION),
                    UiTextView(IDS_TRAFFIC_COLUMN_BYTES), UiTextView(IDS_TRAFFIC_COLUMN_MEANING)},
        .sent = UiTextView(IDS_TRAFFIC_SENT),
        .received = UiTextView(IDS_TRAFFIC_RECEIVED),
        .dropped = UiTextView(IDS_TRAFFIC_DROPPED),
        .no_file_name = UiTextView(IDS_SAVE_NO_FILE_NAME),
        .no_permission = UiTextView(IDS_SAVE_NO_PERMISSION),
        .no_folder = UiTextView(IDS_SAVE_NO_FOLDER),
        .disk_full = UiTextView(IDS_SAVE_DISK_FULL),
        .read_only = UiTextView(IDS_SAVE_READ_ONLY),
        .is_folder = UiTextView(IDS_SAVE_IS_FOLDER),
        .name_too_long = UiTextView(IDS_SAVE_NAME_TOO_LONG),
        .link_loop = UiTextView(IDS_SAVE_LINK_LOOP),
        .other_error = UiTextView(IDS_SAVE_OTHER_ERROR),
    };
}

}  // namespace

// The repeat interval as typed: a whole number of seconds from 1 to kLongestRepeatSeconds.
std::optional<int> RepeatSeconds(const CString& text) {
    const std::string& digits = text.str();
    int seconds = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // from_chars skips no blanks and stops at the first character that is no digit, so the whole
    // text must have been used: "5" gives 5, while "5s", " 5" and an empty text give nothing. "-5"
    // parses but falls below 1, "3601" is over the limit, and a number too large for int sets
    // error.
    if (error != std::errc() || end != digits.data() + digits.size() || seconds < 1 ||
        seconds > kLongestRepeatSeconds)
        return std::nullopt;
    return seconds;
}

BEGIN_MESSAGE_MAP(CTrafficMonitorDlg, CDialog)
ON_BN_CLICKED(IDC_TRAFFIC_CLEAR, &CTrafficMonitorDlg::OnClear)
ON_BN_CLICKED(IDC_TRAFFIC_PAUSE, &CTrafficMonitorDlg::OnPause)
ON_BN_CLICKED(IDC_TRAFFIC_SAVE, &CTrafficMonitorDlg::OnSave)
ON_BN_CLICKED(IDC_TRAFFIC_REPEAT, &CTrafficMonitorDlg::OnRepeat)
ON_BN_CLICKED(IDC_TRAFFIC_VIEW, &CTrafficMonitorDlg::OnView)
ON_BN_CLICKED(IDC_TRAFFIC_SAVE_IMAGE, &CTrafficMonitorDlg::OnSaveImage)
ON_WM_TIMER()
ON_WM_SIZE()
ON_NOTIFY(LVN_GETDISPINFO, IDC_TRAFFIC_LIST, &CTrafficMonitorDlg::OnGetDispInfo)
END_MESSAGE_MAP()

CTrafficMonitorDlg::CTrafficMonitorDlg(CSerialEngine& engine, meter::Exchange& exchange,
                                       std::function<bool()> portOpen)
    : CDialog(IDD_TRAFFIC_MONITOR, nullptr),
      m_comm(engine),
      m_portOpen(std::move(portOpen)),
      m_exchange(exchange) {}

CListCtrl* CTrafficMonitorDlg::List() const {
    return static_cast<CListCtrl*>(GetDlgItem(IDC_TRAFFIC_LIST));
}

CChartCtrl* CTrafficMonitorDlg::Chart() const {
    return static_cast<CChartCtrl*>(GetDlgItem(IDC_TRAFFIC_CHART));
}

void CTrafficMonitorDlg::Start(CWnd* owner) {
    // A second call does nothing while the window exists. Otherwise Create runs OnInitDialog
    // before it returns, and that empties the log.
    if (GetSafeHwnd())
        return;
    m_pOwner = owner;
    m_bPlaced = false;
    Create(IDD_TRAFFIC_MONITOR, owner);
}

void CTrafficMonitorDlg::Open(CWnd* owner) {
    Start(owner);
    // Create may have failed in Start, and the calls below need a window.
    if (!GetSafeHwnd())
        return;
    // SW_SHOW alone would leave a minimized window minimized.
    if (IsIconic())
        ShowWindow(SW_RESTORE);
    ShowWindow(SW_SHOW);
    // Placed once shown, when the window has the frame that must fit too: beside the
    // dialog, not over its buttons, where the screen has room; later where it was left.
    if (!m_bPlaced && m_pOwner)
        PlaceWindowBeside(*this, *m_pOwner);
    m_bPlaced = true;
    SetForegroundWindow();
}

void CTrafficMonitorDlg::SetRowCap(std::size_t cap) {
    // Kept apart from the log because OnInitDialog builds the log anew with this cap. The cap can
    // therefore be set before Start as well as while the window exists.
    m_nRowCap = cap;
    m_log = TrafficLog(cap, LogWords());
    m_bUnsaved = false;
    if (GetSafeHwnd()) {
        List()->DeleteAllItems();
        Chart()->SetPointCap(cap);
    }
}

BOOL CTrafficMonitorDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // A new window starts with an empty list.
    m_log = TrafficLog(m_nRowCap, LogWords());
    m_words = MeterWords();
    m_bWaitShown = false;
    m_nLastCommand = meter::MC_NONE;
    m_nRepeatCommand = meter::MC_NONE;
    m_nChartCommand = meter::MC_NONE;
    m_chartMeters.clear();
    m_bPaused = false;
    m_bRepeating = false;

    CListCtrl* list = List();
    list->SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    // Widths in dialog units, so that they follow the font; 0 fills the rest.
    constexpr int widths[] = {64, 24, 180, 0};
    static_assert(std::size(widths) == korvane::ui::kTrafficColumns, "one width a column");
    for (int column = 0; column < static_cast<int>(korvane::ui::kTrafficColumns); ++column) {
        RECT rect{0, 0, widths[column], 0};
        MapDialogRect(&rect);
        const std::string caption(m_log.words().columns[static_cast<std::size_t>(column)]);
        list->InsertColumn(column, caption.c_str(), LVCFMT_LEFT, widths[column] ? rect.right : -1);
    }

    auto* timeouts = static_cast<CComboBox*>(GetDlgItem(IDC_TRAFFIC_TIMEOUT));
    timeouts->AddString(UiText(IDS_TRAFFIC_AUTOMATIC));
    for (const char* timeout : kTimeouts)
        timeouts->AddString(timeout);
    timeouts->SetCurSel(0);
    SetDlgItemText(IDC_TRAFFIC_REPEAT_SECONDS, "1");
    // The chart holds as many points as the list rows.
    Chart()->SetPointCap(m_nRowCap);
    return TRUE;
}

void CTrafficMonitorDlg::OnOK() {}

void CTrafficMonitorDlg::OnCancel() {
    // The window is hidden, not destroyed. Its handle stays, so Sent and Observe go on recording.
    ShowWindow(SW_HIDE);
}

void CTrafficMonitorDlg::OnSize(UINT, int cx, int cy) {
    // The template's margins: the buttons above, 7 dialog units around.
    RECT margins{7, 26, 7, 7};
    MapDialogRect(&margins);
    for (int id : {IDC_TRAFFIC_LIST, IDC_TRAFFIC_CHART}) {
        if (CWnd* view = GetDlgItem(id))
            view->MoveWindow(margins.left, margins.top,
                             std::max(0, cx - static_cast<int>(margins.left + margins.right)),
                             std::max(0, cy - static_cast<int>(margins.top + margins.bottom)));
    }
}

void CTrafficMonitorDlg::Sent(std::span<const std::uint8_t> bytes, std::int32_t tag) {
    if (!GetSafeHwnd() || bytes.empty())
        return;
    if (meter::FindCommand(tag)) {
        m_nLastCommand = tag;
        m_bWaitShown = true;
    }
    // The energy starts from zero again: its line and load start over.
    if (tag == meter::MC_CLEAR_ENERGY)
        BreakChartLines(bytes[0] == 0 ? std::nullopt : std::optional<std::uint8_t>(bytes[0]));
    AddRow(TrafficDirection::Sent, bytes, meter::DescribeRequest(bytes, m_words).text);
    SetReplyTimer(SteadyClock::now());
}

void CTrafficMonitorDlg::SentRegisters(std::span<const std::uint8_t> bytes) {
    if (!GetSafeHwnd() || bytes.empty())
        return;
    m_bWaitShown = true;
    AddRow(TrafficDirection::Sent, bytes, meter::DescribeRequest(bytes, m_words).text);
    SetReplyTimer(SteadyClock::now());
}

void CTrafficMonitorDlg::Observe(const meter::ExchangeOutcome& outcome) {
    if (!GetSafeHwnd())
        return;
    using Status = meter::ExchangeOutcome::Status;
    if (outcome.status == Status::NoReply) {
        if (m_bWaitShown)
            AddRow(TrafficDirection::Note, {}, UiText(IDS_TRAFFIC_NO_REPLY).str());
        m_bWaitShown = false;
    } else {
        if (!outcome.echo.empty())
            AddRow(TrafficDirection::Received, outcome.echo, UiText(IDS_TRAFFIC_ECHO).str());
        if (outcome.status == Status::Reply && !outcome.reply.empty()) {
            // The verdict in the window's words.
            AddRow(TrafficDirection::Received, outcome.reply,
                   meter::VerdictText(outcome.decision, m_words));
            Plot(outcome.tag, outcome.decision, outcome.reply);
        }
    }
    SetReplyTimer(SteadyClock::now());
}

void CTrafficMonitorDlg::PortOpened(std::string_view port, std::string_view line) {
    m_strPort = port;
    if (GetSafeHwnd())
        AddSessionRow(UiText(IDS_TRAFFIC_PORT_OPENED, m_strPort + " " + std::string(line)).str());
}

void CTrafficMonitorDlg::PortClosed() {
    if (!GetSafeHwnd())
        return;
    StopRepeat();
    // A wait that ran out counts before the close; one still running cannot end in a reply
    // now, and its missing reply after the close row would seem to belong to no session.
    CheckReply(SteadyClock::now());
    m_bWaitShown = false;
    AddSessionRow(UiText(IDS_TRAFFIC_PORT_CLOSED).str());
    BreakChartLines(std::nullopt);
}

void CTrafficMonitorDlg::PortGone() {
    if (!GetSafeHwnd())
        return;
    StopRepeat();
    AddSessionRow(UiText(IDS_TRAFFIC_PORT_GONE).str());
    BreakChartLines(std::nullopt);
}

void CTrafficMonitorDlg::CheckReply(SteadyClock::time_point now) {
    if (const auto outcome = m_exchange.Expired(now))
        Observe(*outcome);  // which sets the timer again
    else
        SetReplyTimer(now);
}

void CTrafficMonitorDlg::SetReplyTimer(SteadyClock::time_point now) {
    const auto deadline = m_exchange.Deadline();
    if (!deadline) {
        KillTimer(kReplyTimer);
        return;
    }
    // A timer may fire a little early; it is then set again for what is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    SetTimer(kReplyTimer, static_cast<UINT>(std::max<std::int64_t>(left.count(), 0) + 1));
}

std::optional<std::chrono::milliseconds> CTrafficMonitorDlg::ChosenTimeout() const {
    auto* timeouts =
        GetSafeHwnd() ? static_cast<CComboBox*>(GetDlgItem(IDC_TRAFFIC_TIMEOUT)) : nullptr;
    const int selected = timeouts ? timeouts->GetCurSel() : 0;
    if (selected <= 0)
        return std::nullopt;
    CString text;
    timeouts->GetLBText(selected, text);
    return std::chrono::milliseconds(meter::ParseDecimal(text.str()));
}

std::chrono::milliseconds CTrafficMonitorDlg::ReplyTimeout(std::int32_t tag) const {
    return ChosenTimeout().value_or(
        meter::ReplyTimeout(tag, m_comm.BaudRate(), LineParityOf(m_comm.Parity())));
}

std::chrono::milliseconds CTrafficMonitorDlg::RegisterReplyTimeout(
    std::span<const std::uint8_t> request) const {
    return ChosenTimeout().value_or(meter::ReplyTimeoutOf(
        meter::RegisterReplyLength(request), m_comm.BaudRate(), LineParityOf(m_comm.Parity())));
}

void CTrafficMonitorDlg::AddRow(TrafficDirection direction, std::span<const std::uint8_t> bytes,
                                std::string meaning) {
    m_bUnsaved = true;
    const std::size_t droppedBefore = m_log.dropped();
    m_log.Add({std::chrono::system_clock::now(),
               direction,
               {bytes.begin(), bytes.end()},
               std::move(meaning)});
    // Paused, the list stays as it is and the rows come in when it resumes.
    if (!m_bPaused)
        ShowRows(m_log.dropped() != droppedBefore);
}

void CTrafficMonitorDlg::ShowRows(bool redrawAll) {
    CListCtrl* list = List();
    const int shown = list->GetItemCount();
    // As in a terminal: the list follows new rows while the newest is in view; scrolled
    // up to read, it stays where it is.
    // Hidden, or not laid out yet, the list has not been scrolled by anybody.
    const int page = list->GetCountPerPage();
    const bool following = !IsWindowVisible() || page == 0 || list->GetTopIndex() + page >= shown;
    // Once rows go, every row shown is another: all are drawn again.
    list->SetItemCountEx(static_cast<int>(m_log.size()), redrawAll ? 0 : LVSICF_NOINVALIDATEALL);
    if (following)
        list->EnsureVisible(static_cast<int>(m_log.size()) - 1, FALSE);
}

void CTrafficMonitorDlg::AddSessionRow(std::string meaning) {
    // AddRow sets m_bUnsaved, so its former value is put back: a session row neither raises the
    // flag nor hides traffic that is still unsaved.
    const bool unsaved = m_bUnsaved;
    AddRow(TrafficDirection::Note, {}, std::move(meaning));
    m_bUnsaved = unsaved;
}

void CTrafficMonitorDlg::OnGetDispInfo(NMHDR* header, LRESULT* result) {
    auto* info = reinterpret_cast<NMLVDISPINFO*>(header);
    if ((info->item.mask & LVIF_TEXT) && info->item.iItem >= 0 && info->item.iSubItem >= 0 &&
        info->item.iSubItem < static_cast<int>(korvane::ui::kTrafficColumns)) {
        // The list gets a pointer to this text and reads it after the handler returns, so the text
        // must be a member and not a local. The next request overwrites it.
        m_strCell = m_log.CellText(static_cast<std::size_t>(info->item.iItem),
                                   static_cast<TrafficColumn>(info->item.iSubItem));
        info->item.pszText = m_strCell.data();
    }
    *result = 0;
}

void CTrafficMonitorDlg::Plot(std::int32_t tag, const meter::ReplyOutcome& outcome,
                              std::span<const std::uint8_t> reply) {
    if (outcome.kind != meter::ReplyOutcome::Kind::Value || !outcome.number || reply.empty())
        return;
    // The chart follows one command; the first value after 清除 chooses it.
    if (m_nChartCommand == meter::MC_NONE)
        StartChart(tag);
    if (tag != m_nChartCommand)
        return;
    // A line for each meter: readings of two meters, or of one number on two ports, joined
    // would draw a load that no meter runs.
    const std::uint8_t address = reply[0];
    auto it = std::find_if(m_chartMeters.begin(), m_chartMeters.end(), [&](const ChartMeter& m) {
        return m.port == m_strPort && m.address == address;
    });
    const bool energy = tag == meter::MC_READ_ENERGY;
    if (it == m_chartMeters.end()) {
        // The chart has room for so many meters; those after them are in the list only.
        if (m_chartMeters.size() >= CChartCtrl::kSeries / 2)
            return;
        const int k = static_cast<int>(m_chartMeters.size());
        m_chartMeters.push_back({m_strPort, address, {}, std::nullopt});
        it = m_chartMeters.end() - 1;
        // Named as the energy and its load, or as the command's button in the main dialog,
        // with the meter and its port.
        const std::string meterName = " " +
                                      UiText(IDS_TRAFFIC_METER, std::to_string(address)).str() +
                                      (m_strPort.empty() ? "" : " " + m_strPort);
        Chart()->SetSeriesName(
            2 * k,
            ((energy ? UiText(IDS_ENERGY_SERIES).str() : std::string(CommandName(tag))) + meterName)
                .c_str());
        Chart()->SetSeriesName(2 * k + 1,
                               energy ? (UiText(IDS_LOAD_SERIES).str() + meterName).c_str() : "");
    }
    const int k = static_cast<int>(it - m_chartMeters.begin());
    if (energy && it->last && *outcome.number < *it->last)
        BreakChartLines(address);
    const auto now = std::chrono::system_clock::now();
    const std::int64_t ms =
        std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    Chart()->AddPoint(2 * k, ms, *outcome.number);
    it->last = *outcome.number;
    if (!energy)
        return;
    if (const auto load = it->rate.Add(now, *outcome.number))
        Chart()->AddPoint(2 * k + 1, ms, *load);
}

void CTrafficMonitorDlg::BreakChartLines(std::optional<std::uint8_t> address) {
    if (!GetSafeHwnd())
        return;
    const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    for (std::size_t k = 0; k < m_chartMeters.size(); ++k) {
        ChartMeter& m = m_chartMeters[k];
        if (m.port != m_strPort || (address && m.address != *address) || !m.last)
            continue;
        const int series = static_cast<int>(2 * k);
        Chart()->AddPoint(series, ms, std::numeric_limits<double>::quiet_NaN());
        if (Chart()->GetPointCount(series + 1) > 0)
            Chart()->AddPoint(series + 1, ms, std::numeric_limits<double>::quiet_NaN());
        m.rate.Clear();
        m.last.reset();
    }
}

void CTrafficMonitorDlg::StartChart(std::int32_t tag) {
    m_nChartCommand = tag;
    m_chartMeters.clear();
    CChartCtrl* chart = Chart();
    chart->DeleteAllPoints();
    for (int series = 0; series < CChartCtrl::kSeries; ++series)
        chart->SetSeriesName(series, "");
}

void CTrafficMonitorDlg::OnView() {
    // OnSize lays out both controls whichever is showing, so switching needs no new layout. The
    // button's text names the view that the next click brings.
    const bool chart = !Chart()->IsWindowVisible();
    Chart()->ShowWindow(chart ? SW_SHOW : SW_HIDE);
    List()->ShowWindow(chart ? SW_HIDE : SW_SHOW);
    SetDlgItemText(IDC_TRAFFIC_VIEW, UiText(chart ? IDS_LIST_VIEW : IDS_CHART_VIEW));
}

void CTrafficMonitorDlg::OnSaveImage() {
    CFileDialog dialog(FALSE, "png", (SuggestedFileStem() + ".png").c_str(),
                       OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, UiText(IDS_IMAGE_FILTER), this);
    if (dialog.DoModal() == IDOK && !Chart()->SaveImage(dialog.GetPathName()))
        MessageBox(UiText(IDS_IMAGE_SAVE_FAILED));
}

bool CTrafficMonitorDlg::MayDropRows(CWnd& window) {
    if (!HasUnsavedRows())
        return true;
    switch (window.MessageBox(UiText(IDS_UNSAVED_LOG), nullptr, MB_YESNOCANCEL | MB_ICONQUESTION)) {
        case IDYES:
            return SaveAs();
        case IDNO:
            return true;
        default:
            return false;
    }
}

void CTrafficMonitorDlg::OnClear() {
    if (!MayDropRows(*this))
        return;
    m_log.Clear();
    m_bUnsaved = false;
    List()->DeleteAllItems();
    StartChart(meter::MC_NONE);
}

void CTrafficMonitorDlg::OnPause() {
    m_bPaused = !m_bPaused;
    if (!m_bPaused)
        ShowRows(true);
    SetDlgItemText(IDC_TRAFFIC_PAUSE, UiText(m_bPaused ? IDS_TRAFFIC_RESUME : IDS_TRAFFIC_PAUSE));
}

void CTrafficMonitorDlg::OnSave() {
    SaveAs();
}

bool CTrafficMonitorDlg::SaveAs() {
    CFileDialog dialog(FALSE, "csv", (SuggestedFileStem() + ".csv").c_str(),
                       OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, UiText(IDS_TRAFFIC_FILTER), this);
    if (dialog.DoModal() != IDOK)
        return false;
    // SaveTrafficCsv gives a text only on failure. m_bUnsaved is cleared after a successful write
    // alone, so after a cancel or an error HasUnsavedRows still reports the rows.
    if (const auto error = korvane::ui::SaveTrafficCsv(m_log, dialog.GetPathName().str())) {
        MessageBox(UiText(IDS_TRAFFIC_SAVE_FAILED, *error));
        return false;
    }
    m_bUnsaved = false;
    return true;
}

void CTrafficMonitorDlg::OnRepeat() {
    if (m_bRepeating) {
        StopRepeat();
        return;
    }
    CString text;
    GetDlgItemText(IDC_TRAFFIC_REPEAT_SECONDS, text);
    const std::optional<int> seconds = RepeatSeconds(text);
    if (!seconds) {
        MessageBox(UiText(IDS_TRAFFIC_BAD_INTERVAL));
        return;
    }
    const meter::MeterCommandInfo* command = meter::FindCommand(m_nLastCommand);
    if (!command) {
        MessageBox(UiText(IDS_TRAFFIC_SEND_COMMAND_FIRST));
        return;
    }
    // Pressed again every second, 清零 or 拉闸 would clear the energy or trip the relay
    // every second, unseen while the window is hidden: only reading commands are repeated.
    if (command->shape != meter::RequestShape::Read) {
        MessageBox(UiText(IDS_TRAFFIC_REPEAT_READS_ONLY, CommandName(m_nLastCommand)));
        return;
    }
    if (!m_portOpen()) {
        MessageBox(UiText(IDS_OPEN_PORT_FIRST));
        return;
    }
    // The polled command stays the one chosen now: a write pressed by hand meanwhile is
    // not taken up. The chart shows it.
    m_nRepeatCommand = m_nLastCommand;
    if (m_nChartCommand != m_nRepeatCommand)
        StartChart(m_nRepeatCommand);
    m_bRepeating = true;
    SetDlgItemText(IDC_TRAFFIC_REPEAT, UiText(IDS_TRAFFIC_STOP));
    GetDlgItem(IDC_TRAFFIC_REPEAT_SECONDS)->EnableWindow(FALSE);
    SetTimer(kRepeatTimer, static_cast<UINT>(*seconds) * 1000);
}

void CTrafficMonitorDlg::StopRepeat() {
    // May be called when nothing repeats, as PortClosed and PortGone do: killing a timer that is
    // not set does no harm, and the texts are simply set again.
    m_bRepeating = false;
    KillTimer(kRepeatTimer);
    SetDlgItemText(IDC_TRAFFIC_REPEAT, UiText(IDS_TRAFFIC_REPEAT));
    GetDlgItem(IDC_TRAFFIC_REPEAT_SECONDS)->EnableWindow(TRUE);
}

void CTrafficMonitorDlg::OnTimer(UINT_PTR id) {
    if (id == kReplyTimer) {
        CheckReply(SteadyClock::now());
        return;
    }
    if (id != kRepeatTimer)
        return;
    if (!m_portOpen()) {
        StopRepeat();
        return;
    }
    // A turn is skipped while the last command still waits for its reply: on a two-wire
    // line a request sent then would meet the reply, and the missing reply would never
    // be told. So is one while a box of the main dialog is open, as its buttons cannot be
    // pressed then either.
    CheckReply(SteadyClock::now());
    const CommandControls* controls = FindCommandControls(m_nRepeatCommand);
    if (m_exchange.Deadline() || !m_pOwner || !m_pOwner->IsWindowEnabled() || !controls)
        return;
    CWnd* button = m_pOwner->GetDlgItem(controls->button);
    m_pOwner->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controls->button), BN_CLICKED),
                          reinterpret_cast<LPARAM>(button ? button->m_hWnd : nullptr));
}
