#include "ui/register_dlg.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "meter/csv.h"
#include "meter/register_map.h"
#include "meter/time_text.h"
#include "meter/traffic.h"
#include "platform/dialog/ui_language.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"
#include "ui/traffic_log.h"
#include "ui/ui_text.h"

namespace meter = korvane::meter;
using meter::RegisterSpec;

namespace {

constexpr UINT_PTR kReplyTimer = 1;  // the reply to the request out now is due
constexpr UINT_PTR kPassTimer = 2;   // the next pass of the poll is due
constexpr UINT_PTR kNextTimer = 3;   // the next request goes, after the line's pause
// Between a reply and the next request: more than Modbus's 3.5 characters at 1200 baud.
constexpr UINT kPauseMs = 40;
// Beyond the exchange's own wait, so that its verdict on a reply at the edge comes first.
constexpr UINT kReplyMarginMs = 100;
// A register map is a small file; anything larger is no map.
constexpr std::uintmax_t kLargestMap = 1 << 20;

enum Column { kName, kFunction, kRegister, kType, kOrder, kValue, kUnit, kStatus, kTime, kColumns };

constexpr UINT kColumnTexts[kColumns] = {
    IDS_REG_COLUMN_NAME, IDS_REG_COLUMN_FUNCTION, IDS_REG_COLUMN_REGISTER,
    IDS_REG_COLUMN_TYPE, IDS_REG_COLUMN_ORDER,    IDS_REG_COLUMN_VALUE,
    IDS_REG_COLUMN_UNIT, IDS_REG_COLUMN_STATUS,   IDS_REG_COLUMN_TIME};
// In dialog units; 0 fills the rest.
constexpr int kColumnWidths[kColumns] = {70, 48, 40, 36, 30, 64, 28, 70, 0};

constexpr meter::RegisterType kTypes[] = {
    meter::RegisterType::UInt16, meter::RegisterType::Int16,   meter::RegisterType::UInt32,
    meter::RegisterType::Int32,  meter::RegisterType::Float32, meter::RegisterType::Float64,
    meter::RegisterType::Hex};
constexpr meter::ByteOrder kOrders[] = {meter::ByteOrder::ABCD, meter::ByteOrder::CDAB,
                                        meter::ByteOrder::BADC, meter::ByteOrder::DCBA};

// The pattern with "%1", "%2"... replaced by the details in turn.
std::string FillInAll(std::string_view pattern, std::initializer_list<std::string_view> details) {
    std::string text(pattern);
    char mark[] = "%1";
    for (const std::string_view detail : details) {
        for (std::size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + detail.size()))
            text.replace(at, 2, detail);
        ++mark[1];
    }
    return text;
}

std::string FunctionText(const RegisterSpec& desc) {
    return UiText(desc.function == meter::FC_READ_INPUT ? IDS_REG_INPUT : IDS_REG_HOLDING).str();
}

// "电量 (0x0100 float32 ABCD)": the register as a question names it.
std::string RegisterTitle(const RegisterSpec& desc) {
    std::string what = meter::RegisterNumberText(desc.first) + ' ' +
                       std::string(meter::RegisterTypeName(desc.type)) + ' ' +
                       std::string(meter::ByteOrderName(desc.order));
    return desc.name.empty() ? what : desc.name + " (" + what + ")";
}

CComboBox* ComboOf(CWnd& dialog, int id) {
    return static_cast<CComboBox*>(dialog.GetDlgItem(id));
}

std::string ItemText(CWnd& dialog, int id) {
    CString text;
    dialog.GetDlgItemText(id, text);
    return std::string(meter::TrimBlanks(text.str()));
}

// A row's description, edited in a small dialog of its own.
class CRegisterRowDlg : public CDialog {
public:
    CRegisterRowDlg(RegisterSpec desc, CWnd* parent)
        : CDialog(IDD_REGISTER_ROW, parent), m_spec(std::move(desc)) {}

    RegisterSpec m_spec;

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        SetDlgItemText(IDC_ROW_NAME, m_spec.name.c_str());
        CComboBox* functions = ComboOf(*this, IDC_ROW_FUNCTION);
        functions->AddString(UiText(IDS_REG_HOLDING));
        functions->AddString(UiText(IDS_REG_INPUT));
        functions->SetCurSel(m_spec.function == meter::FC_READ_INPUT ? 1 : 0);
        SetDlgItemText(IDC_ROW_REGISTER, meter::RegisterNumberText(m_spec.first).c_str());
        CComboBox* types = ComboOf(*this, IDC_ROW_TYPE);
        for (const meter::RegisterType type : kTypes) {
            const int at = types->AddString(std::string(meter::RegisterTypeName(type)).c_str());
            if (type == m_spec.type)
                types->SetCurSel(at);
        }
        CComboBox* orders = ComboOf(*this, IDC_ROW_ORDER);
        for (const meter::ByteOrder order : kOrders) {
            const int at = orders->AddString(std::string(meter::ByteOrderName(order)).c_str());
            if (order == m_spec.order)
                orders->SetCurSel(at);
        }
        SetDlgItemText(IDC_ROW_COUNT, std::to_string(m_spec.count).c_str());
        SetDlgItemText(IDC_ROW_SCALE, meter::ScaleText(m_spec.scale).c_str());
        SetDlgItemText(IDC_ROW_UNIT, m_spec.unit.c_str());
        return TRUE;
    }

    void OnOK() override {
        std::string problem;
        const std::optional<RegisterSpec> desc = Read(&problem);
        if (!desc) {
            MessageBox(UiText(IDS_REG_BAD_ROW, problem));
            return;
        }
        m_spec = *desc;
        CDialog::OnOK();
    }

private:
    // The row as the controls hold it; nullopt with the reason in the map file's words.
    std::optional<RegisterSpec> Read(std::string* problem) {
        RegisterSpec desc;
        desc.name = ItemText(*this, IDC_ROW_NAME);
        desc.function = ComboOf(*this, IDC_ROW_FUNCTION)->GetCurSel() == 1 ? meter::FC_READ_INPUT
                                                                           : meter::FC_READ_HOLDING;
        const std::string first = ItemText(*this, IDC_ROW_REGISTER);
        const std::optional<std::uint16_t> number = meter::ParseRegisterNumber(first);
        if (!number) {
            *problem = "register " + first + " is not a number from 0 to 65535";
            return std::nullopt;
        }
        desc.first = *number;
        desc.type = kTypes[std::max(0, ComboOf(*this, IDC_ROW_TYPE)->GetCurSel())];
        desc.order = kOrders[std::max(0, ComboOf(*this, IDC_ROW_ORDER)->GetCurSel())];
        const std::string count = ItemText(*this, IDC_ROW_COUNT);
        if (desc.type == meter::RegisterType::Hex) {
            unsigned value = 0;
            const auto [end, error] =
                std::from_chars(count.data(), count.data() + count.size(), value);
            if (error != std::errc() || end != count.data() + count.size() || value > 0xFFFF) {
                *problem = "count " + count + " is not a whole number";
                return std::nullopt;
            }
            desc.count = static_cast<std::uint16_t>(value);
        }
        const std::string scale = ItemText(*this, IDC_ROW_SCALE);
        const auto [end, error] =
            std::from_chars(scale.data(), scale.data() + scale.size(), desc.scale);
        if (error != std::errc() || end != scale.data() + scale.size()) {
            *problem = "scale " + scale + " is not a number";
            return std::nullopt;
        }
        desc.unit = ItemText(*this, IDC_ROW_UNIT);
        *problem = meter::SpecProblem(desc);
        if (!problem->empty())
            return std::nullopt;
        return desc;
    }
};

// The value of a row, as typed over the one shown.
class CRegisterValueDlg : public CDialog {
public:
    CRegisterValueDlg(std::string title, std::string value, CWnd* parent)
        : CDialog(IDD_REGISTER_VALUE, parent),
          m_title(std::move(title)),
          m_value(std::move(value)) {}

    std::string m_title;
    std::string m_value;

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        SetDlgItemText(IDC_VALUE_REGISTER, m_title.c_str());
        SetDlgItemText(IDC_VALUE_TEXT, m_value.c_str());
        return TRUE;
    }
    void OnOK() override {
        m_value = ItemText(*this, IDC_VALUE_TEXT);
        CDialog::OnOK();
    }
};

// The whole of a small file; nullopt for one that cannot be read or is too large for a map.
std::optional<std::string> ReadMapFile(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    if (!std::filesystem::is_regular_file(file, error) ||
        std::filesystem::file_size(file, error) > kLargestMap || error)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
        return std::nullopt;
    return text.str();
}

}  // namespace

BEGIN_MESSAGE_MAP(CRegisterDlg, CDialog)
ON_BN_CLICKED(IDC_REG_POLL, &CRegisterDlg::OnPoll)
ON_BN_CLICKED(IDC_REG_ADD, &CRegisterDlg::OnAdd)
ON_BN_CLICKED(IDC_REG_EDIT, &CRegisterDlg::OnEdit)
ON_BN_CLICKED(IDC_REG_REMOVE, &CRegisterDlg::OnRemove)
ON_BN_CLICKED(IDC_REG_WRITE, &CRegisterDlg::OnWrite)
ON_BN_CLICKED(IDC_REG_LOAD, &CRegisterDlg::OnLoad)
ON_BN_CLICKED(IDC_REG_SAVE, &CRegisterDlg::OnSave)
ON_BN_CLICKED(IDC_REG_SAVE_VALUES, &CRegisterDlg::OnSaveValues)
ON_BN_CLICKED(IDC_REG_RESTORE, &CRegisterDlg::OnRestore)
ON_WM_TIMER()
ON_WM_SIZE()
ON_NOTIFY(LVN_GETDISPINFO, IDC_REG_LIST, &CRegisterDlg::OnGetDispInfo)
ON_NOTIFY(NM_DBLCLK, IDC_REG_LIST, &CRegisterDlg::OnDoubleClick)
END_MESSAGE_MAP()

CRegisterDlg::CRegisterDlg(CKorvaneDlg& main) : CDialog(IDD_REGISTERS, nullptr), m_main(main) {}

CListCtrl* CRegisterDlg::List() const {
    return static_cast<CListCtrl*>(GetDlgItem(IDC_REG_LIST));
}

void CRegisterDlg::Open() {
    if (!GetSafeHwnd()) {
        m_bPlaced = false;
        Create(IDD_REGISTERS, &m_main);
    }
    if (!GetSafeHwnd())
        return;
    if (!m_bFilled) {
        m_bFilled = true;
        SetRows(meter::MeterRegisterMap(korvane::dialog::UILanguage() ==
                                                korvane::dialog::kEnglishLanguage
                                            ? meter::MapNames::English
                                            : meter::MapNames::Chinese));
    }
    if (IsIconic())
        ShowWindow(SW_RESTORE);
    ShowWindow(SW_SHOW);
    if (!m_bPlaced)
        PlaceWindowBeside(*this, m_main);
    m_bPlaced = true;
    SetForegroundWindow();
}

BOOL CRegisterDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CListCtrl* list = List();
    list->SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    for (int column = 0; column < kColumns; ++column) {
        RECT rect{0, 0, kColumnWidths[column], 0};
        MapDialogRect(&rect);
        list->InsertColumn(column, UiText(kColumnTexts[column]), LVCFMT_LEFT,
                           kColumnWidths[column] ? rect.right : -1);
    }
    SetDlgItemText(IDC_REG_PERIOD, "1");
    ShowRows();
    return TRUE;
}

void CRegisterDlg::OnOK() {}

void CRegisterDlg::OnCancel() {
    StopPolling();
    ShowWindow(SW_HIDE);
}

void CRegisterDlg::OnSize(UINT, int cx, int cy) {
    RECT margins{7, 26, 7, 7};
    MapDialogRect(&margins);
    if (CWnd* list = GetDlgItem(IDC_REG_LIST))
        list->MoveWindow(margins.left, margins.top,
                         std::max(0, cx - static_cast<int>(margins.left + margins.right)),
                         std::max(0, cy - static_cast<int>(margins.top + margins.bottom)));
}

void CRegisterDlg::SetRows(const std::vector<RegisterSpec>& descs) {
    m_jobs.clear();
    m_saved.clear();
    m_bRestoring = false;
    m_rows.clear();
    m_ids.clear();
    for (const RegisterSpec& desc : descs) {
        m_rows.emplace_back(desc);
        m_ids.push_back(m_nextId++);
    }
    ShowRows();
}

std::optional<std::size_t> CRegisterDlg::RowIndex(std::uint64_t id) const {
    const auto it = std::find(m_ids.begin(), m_ids.end(), id);
    if (it == m_ids.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - m_ids.begin());
}

void CRegisterDlg::ShowRows() {
    if (!GetSafeHwnd())
        return;
    List()->SetItemCountEx(static_cast<int>(m_rows.size()), 0);
    List()->Invalidate();
}

std::optional<std::size_t> CRegisterDlg::SelectedRow() {
    const int selected = List()->GetNextItem(-1, LVNI_SELECTED);
    if (selected < 0 || static_cast<std::size_t>(selected) >= m_rows.size()) {
        MessageBox(UiText(IDS_REG_CHOOSE_ROW));
        return std::nullopt;
    }
    return static_cast<std::size_t>(selected);
}

void CRegisterDlg::OnGetDispInfo(NMHDR* header, LRESULT* result) {
    auto* info = reinterpret_cast<NMLVDISPINFO*>(header);
    *result = 0;
    if (!(info->item.mask & LVIF_TEXT) || info->item.iItem < 0 ||
        static_cast<std::size_t>(info->item.iItem) >= m_rows.size())
        return;
    const Row& row = m_rows[static_cast<std::size_t>(info->item.iItem)];
    switch (info->item.iSubItem) {
        case kName:
            m_strCell = row.desc.name;
            break;
        case kFunction:
            m_strCell = FunctionText(row.desc);
            break;
        case kRegister:
            m_strCell = meter::RegisterNumberText(row.desc.first);
            break;
        case kType:
            m_strCell = meter::RegisterTypeName(row.desc.type);
            break;
        case kOrder:
            m_strCell = meter::ByteOrderName(row.desc.order);
            break;
        case kValue:
            m_strCell = row.value;
            break;
        case kUnit:
            m_strCell = row.desc.unit;
            break;
        case kStatus:
            m_strCell = row.status;
            break;
        case kTime:
            m_strCell = row.time;
            break;
        default:
            return;
    }
    info->item.pszText = m_strCell.data();
}

bool CRegisterDlg::LineReady() {
    if (!m_main.PortOpen()) {
        MessageBox(UiText(IDS_OPEN_PORT_FIRST));
        return false;
    }
    if (!m_main.MeterAddress()) {
        MessageBox(UiText(IDS_REG_BAD_ADDRESS));
        return false;
    }
    return true;
}

void CRegisterDlg::OnPoll() {
    if (m_bPolling) {
        StopPolling();
        return;
    }
    CString text;
    GetDlgItemText(IDC_REG_PERIOD, text);
    if (!RepeatSeconds(text)) {
        MessageBox(UiText(IDS_REG_BAD_PERIOD));
        return;
    }
    if (!LineReady())
        return;
    m_bPolling = true;
    SetDlgItemText(IDC_REG_POLL, UiText(IDS_REG_STOP));
    QueuePass();
    SendNext();
}

void CRegisterDlg::PortClosed() {
    m_jobs.clear();
    m_bRestoring = false;
    StopPolling();
}

void CRegisterDlg::StopPolling() {
    if (GetSafeHwnd()) {
        KillTimer(kPassTimer);
        SetDlgItemText(IDC_REG_POLL, UiText(IDS_REG_POLL));
    }
    m_bPolling = false;
    // Reads still queued go; a write asked for still goes, and the request out ends.
    std::erase_if(m_jobs, [](const Job& job) { return !job.write; });
}

void CRegisterDlg::QueuePass() {
    for (const std::uint64_t id : m_ids)
        m_jobs.emplace_back(id);
}

void CRegisterDlg::SendNext() {
    if (m_out || !GetSafeHwnd())
        return;
    while (!m_jobs.empty()) {
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        const std::optional<std::size_t> index = RowIndex(job.row);
        if (!index)
            continue;  // the row went
        Row& row = m_rows[*index];
        const std::optional<std::uint8_t> address = m_main.MeterAddress();
        if (!address) {
            row.status = UiText(IDS_REG_BAD_ADDRESS).str();
            StopPolling();
            ShowRows();
            return;
        }
        std::vector<std::uint8_t> request;
        if (job.write) {
            std::string error;
            const auto frame = meter::BuildRegisterWrite(*address, row.desc.first, *job.write,
                                                         meter::WriteFunction::Auto, &error);
            if (!frame) {
                row.status = UiText(IDS_REG_BAD_VALUE, error).str();
                ShowRows();
                continue;
            }
            request = *frame;
        } else {
            request = meter::BuildRegisterRead(*address, row.desc);
        }
        const auto wait = m_main.SendRegisterRequest(row.desc, request);
        if (!wait) {
            // The port closed under the poll: nothing more goes.
            m_jobs.clear();
            m_bRestoring = false;
            StopPolling();
            return;
        }
        m_out = std::move(job);
        row.status = UiText(IDS_REG_SENDING).str();
        ShowRows();
        SetTimer(kReplyTimer, static_cast<UINT>(wait->count()) + kReplyMarginMs);
        return;
    }
    if (m_bRestoring) {
        m_bRestoring = false;
        CompareWithSaved();
        return;
    }
    if (m_bPolling) {
        CString text;
        GetDlgItemText(IDC_REG_PERIOD, text);
        SetTimer(kPassTimer, static_cast<UINT>(RepeatSeconds(text).value_or(1)) * 1000);
    }
}

void CRegisterDlg::Observe(const meter::ExchangeOutcome& outcome) {
    // A late reply has had its verdict in the monitor; its row is told no reply.
    if (!m_out || !outcome.IsReply() || !outcome.in_time)
        return;
    const meter::ReplyOutcome& decision = outcome.decision;
    using Kind = meter::ReplyOutcome::Kind;
    // Another meter's frame, or a late answer to an earlier request: the monitor shows it,
    // and the row waits on for its own reply.
    if (decision.kind == Kind::Mismatch) {
        if (const std::optional<std::size_t> index = RowIndex(m_out->row)) {
            m_rows[*index].status = meter::VerdictText(decision, m_main.m_dlgMonitor.Words());
            ShowRows();
        }
        return;
    }
    if (decision.kind == Kind::Value)
        Finish(UiText(IDS_RESULT_SUCCESS).str(), decision.text);
    else
        Finish(meter::VerdictText(decision, m_main.m_dlgMonitor.Words()), std::nullopt);
}

void CRegisterDlg::Finish(const std::string& status, const std::optional<std::string>& value) {
    KillTimer(kReplyTimer);
    const Job job = std::move(*m_out);
    m_out.reset();
    if (const std::optional<std::size_t> index = RowIndex(job.row)) {
        Row& row = m_rows[*index];
        row.status = status;
        if (value)
            row.value = *value;
        row.time = meter::ClockText(std::chrono::system_clock::now());
        ShowRows();
    }
    SetTimer(kNextTimer, kPauseMs);
}

void CRegisterDlg::OnTimer(UINT_PTR id) {
    KillTimer(id);
    switch (id) {
        case kReplyTimer:
            if (m_out)
                Finish(UiText(IDS_TRAFFIC_NO_REPLY).str(), std::nullopt);
            break;
        case kPassTimer:
            if (m_bPolling) {
                QueuePass();
                SendNext();
            }
            break;
        case kNextTimer:
            SendNext();
            break;
        default:
            break;
    }
}

void CRegisterDlg::OnAdd() {
    RegisterSpec desc;
    if (!m_rows.empty())
        desc = m_rows.back().desc;
    desc.name.clear();
    CRegisterRowDlg dialog(desc, this);
    if (dialog.DoModal() != IDOK)
        return;
    m_rows.emplace_back(dialog.m_spec);
    m_ids.push_back(m_nextId++);
    ShowRows();
    List()->SetItemState(-1, 0, LVIS_SELECTED);
    List()->SetItemState(static_cast<int>(m_rows.size()) - 1, LVIS_SELECTED, LVIS_SELECTED);
    List()->EnsureVisible(static_cast<int>(m_rows.size()) - 1, FALSE);
}

void CRegisterDlg::OnEdit() {
    const std::optional<std::size_t> index = SelectedRow();
    if (!index)
        return;
    CRegisterRowDlg dialog(m_rows[*index].desc, this);
    if (dialog.DoModal() != IDOK || dialog.m_spec == m_rows[*index].desc)
        return;
    // Another register or type: what was read of the old one says nothing of it.
    m_rows[*index] = Row(dialog.m_spec);
    ShowRows();
}

void CRegisterDlg::OnRemove() {
    const std::optional<std::size_t> index = SelectedRow();
    if (!index)
        return;
    m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(*index));
    m_ids.erase(m_ids.begin() + static_cast<std::ptrdiff_t>(*index));
    List()->SetItemState(-1, 0, LVIS_SELECTED);
    ShowRows();
}

void CRegisterDlg::OnWrite() {
    const std::optional<std::size_t> index = SelectedRow();
    if (!index)
        return;
    const Row& row = m_rows[*index];
    if (!row.desc.Writable()) {
        MessageBox(UiText(IDS_REG_READ_ONLY, RegisterTitle(row.desc)));
        return;
    }
    CRegisterValueDlg dialog(RegisterTitle(row.desc), row.value, this);
    if (dialog.DoModal() == IDOK)
        WriteValue(*index, dialog.m_value);
}

void CRegisterDlg::OnDoubleClick(NMHDR*, LRESULT* result) {
    *result = 0;
    if (List()->GetNextItem(-1, LVNI_SELECTED) >= 0)
        OnWrite();
}

bool CRegisterDlg::WriteValue(std::size_t index, const std::string& text) {
    if (index >= m_rows.size())
        return false;
    const Row& row = m_rows[index];
    if (!row.desc.Writable()) {
        MessageBox(UiText(IDS_REG_READ_ONLY, RegisterTitle(row.desc)));
        return false;
    }
    std::string error;
    const auto data = meter::EncodeRegisterValue(row.desc, text, &error);
    if (!data) {
        MessageBox(UiText(IDS_REG_BAD_VALUE, error));
        return false;
    }
    if (!LineReady())
        return false;
    const std::string old = row.value.empty() ? UiText(IDS_REG_NOT_READ).str() : row.value;
    const std::string question = FillInAll(
        UiTextView(IDS_REG_WRITE_QUESTION),
        {RegisterTitle(row.desc), old + (row.desc.unit.empty() ? "" : " " + row.desc.unit),
         text + (row.desc.unit.empty() ? "" : " " + row.desc.unit)});
    if (MessageBox(question.c_str(), nullptr, MB_YESNOCANCEL | MB_ICONQUESTION) != IDYES)
        return false;
    // The write goes before the reads still queued, and its registers are read back at once.
    const std::uint64_t id = m_ids[index];
    m_jobs.emplace_front(id);
    m_jobs.emplace_front(id, *data);
    SendNext();
    return true;
}

void CRegisterDlg::OnLoad() {
    if (const auto path = ChooseFile(true))
        LoadMap(*path);
}

bool CRegisterDlg::LoadMap(const std::string& path) {
    return LoadRows(path).has_value();
}

std::optional<meter::RegisterMap> CRegisterDlg::LoadRows(const std::string& path) {
    const std::optional<std::string> text = ReadMapFile(path);
    std::string error = "the file cannot be read";
    std::optional<meter::RegisterMap> map =
        text ? meter::ReadRegisterMap(*text, &error) : std::nullopt;
    if (!map) {
        MessageBox(UiText(IDS_REG_MAP_UNREADABLE, error));
        return std::nullopt;
    }
    std::vector<RegisterSpec> descs;
    for (const meter::RegisterMapRow& row : map->rows)
        descs.push_back(row.desc);
    SetRows(descs);
    if (!map->problems.empty()) {
        std::string lines;
        for (const meter::RegisterMapProblem& problem : map->problems)
            lines += "\n" + problem.message;
        MessageBox(UiText(IDS_REG_MAP_BAD_ROWS, lines));
    }
    return map;
}

std::optional<std::string> CRegisterDlg::ChooseFile(bool open) {
    const std::string stem =
        UiText(IDS_REG_FILE_STEM, meter::StampText(std::chrono::system_clock::now())).str();
    CFileDialog dialog(open, "csv", open ? nullptr : (stem + ".csv").c_str(),
                       OFN_HIDEREADONLY | (open ? OFN_FILEMUSTEXIST : OFN_OVERWRITEPROMPT),
                       UiText(IDS_REG_MAP_FILTER), this);
    if (dialog.DoModal() != IDOK)
        return std::nullopt;
    return dialog.GetPathName().str();
}

void CRegisterDlg::OnSave() {
    if (const auto path = ChooseFile(false))
        SaveMap(*path);
}

bool CRegisterDlg::SaveMap(const std::string& path) {
    std::vector<RegisterSpec> descs;
    for (const Row& row : m_rows)
        descs.push_back(row.desc);
    return SaveText(path, meter::RegisterMapText(descs));
}

bool CRegisterDlg::SaveText(const std::string& path, const std::string& text) {
    const auto error = korvane::ui::SaveTextFile(path, text, m_main.m_dlgMonitor.Log().words());
    if (error) {
        MessageBox(UiText(IDS_REG_MAP_SAVE_FAILED, *error));
        return false;
    }
    return true;
}

void CRegisterDlg::OnSaveValues() {
    if (const auto path = ChooseFile(false))
        SaveValues(*path);
}

bool CRegisterDlg::SaveValues(const std::string& path) {
    std::vector<RegisterSpec> descs;
    std::vector<std::string> values;
    for (const Row& row : m_rows) {
        descs.push_back(row.desc);
        values.push_back(row.value);
    }
    return SaveText(path, meter::RegisterMapText(descs, values));
}

void CRegisterDlg::OnRestore() {
    if (const auto path = ChooseFile(true))
        RestoreValues(*path);
}

bool CRegisterDlg::RestoreValues(const std::string& path) {
    if (!LineReady())
        return false;
    StopPolling();
    const std::optional<meter::RegisterMap> map = LoadRows(path);
    if (!map)
        return false;
    for (std::size_t i = 0; i < map->rows.size(); ++i) {
        if (!map->rows[i].value.empty())
            m_saved.emplace_back(m_ids[i], map->rows[i].value);
    }
    m_bRestoring = true;
    QueuePass();
    SendNext();
    return true;
}

namespace {

// The meter's own line settings, written last by a restore: after one of them the dialog's
// line no longer reaches the meter.
int LineSettingRank(const RegisterSpec& desc) {
    if (desc.function != meter::FC_READ_HOLDING)
        return 0;
    switch (desc.first) {
        case meter::REG_METER_NUMBER:
            return 1;
        case meter::REG_PARITY:
            return 2;
        case meter::REG_BAUD_RATE:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

void CRegisterDlg::CompareWithSaved() {
    struct Difference {
        std::uint64_t id;
        std::vector<std::uint8_t> data;
        int rank;
    };
    std::vector<Difference> differences;
    std::string list;
    for (const auto& [id, saved] : m_saved) {
        const std::optional<std::size_t> index = RowIndex(id);
        if (!index)
            continue;
        Row& row = m_rows[*index];
        std::string error;
        const auto data = meter::EncodeRegisterValue(row.desc, saved, &error);
        // What the meter holds now, compared as the registers' bytes: "3" and "3.0" are one.
        const auto now = row.value.empty()
                             ? std::nullopt
                             : meter::EncodeRegisterValue(row.desc, row.value, &error);
        if (!row.desc.Writable() || !data || (now && *now == *data))
            continue;
        row.status = UiText(IDS_REG_DIFFERS, saved).str();
        list += "\n" + RegisterTitle(row.desc) + ": " +
                (row.value.empty() ? UiText(IDS_REG_NOT_READ).str() : row.value) + " -> " + saved;
        differences.push_back({id, *data, LineSettingRank(row.desc)});
    }
    ShowRows();
    if (differences.empty()) {
        MessageBox(UiText(IDS_REG_SAME_AS_FILE));
        return;
    }
    // One line setting can go last; after a second the first would already have moved the
    // meter off the dialog's line, so none of them is written then.
    const auto lineSettings = std::count_if(differences.begin(), differences.end(),
                                            [](const Difference& d) { return d.rank > 0; });
    if (lineSettings > 1) {
        std::erase_if(differences, [](const Difference& d) { return d.rank > 0; });
        list += "\n\n" + UiText(IDS_REG_LINE_SETTINGS_KEPT).str();
    }
    if (MessageBox(UiText(IDS_REG_RESTORE_QUESTION, list), nullptr,
                   MB_YESNOCANCEL | MB_ICONQUESTION) != IDYES ||
        differences.empty())
        return;
    std::stable_sort(differences.begin(), differences.end(),
                     [](const Difference& a, const Difference& b) { return a.rank < b.rank; });
    for (const Difference& difference : differences) {
        m_jobs.emplace_back(difference.id, difference.data);
        if (difference.rank == 0)
            m_jobs.emplace_back(difference.id);
    }
    SendNext();
}
