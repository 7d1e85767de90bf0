// The tool's resources: dialog templates 100, 102, 103 and 105 to 108 and the strings, in Chinese
// here and in English from ui/resources_en.h; icon 128, the main dialog's keys 129 and the version
// record, for every language.
#include "platform/dialog/resources.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "meter/reply_decoder.h"
#include "meter/traffic.h"
#include "ui/traffic_log.h"

#include "ui/command_controls.h"
#include "ui/res/meter_icon_16.xpm"
#include "ui/res/meter_icon_32.xpm"
#include "ui/res/meter_icon_48.xpm"
#include "ui/resource.h"
#include "ui/resources_en.h"

namespace {

using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;

// WS_VISIBLE in this base makes a control appear together with its dialog. A control that has to
// start hidden cannot be built on it, which is why kChart lists its own bits.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// Enter presses the button with this style, wherever the focus is, unless another button has it.
// The monitor and the register window use it nowhere, so Enter starts nothing there.
constexpr DWORD kDefButton = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
// ES_AUTOHSCROLL lets a text longer than the field scroll sideways; without it, typing stops at
// the right edge.
constexpr DWORD kEdit = kChild | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL;
// The height in a template row of this style counts the dropped list, not just the closed box.
// That is why the port list at y 17 may be 54 high although the baud rate list starts at y 37: the
// two overlap only while a list is open.
constexpr DWORD kDropList = kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
// WS_GROUP starts a new group at each label, so the arrow keys do not wander from the controls
// before it to those after it. There is no WS_TABSTOP, so Tab passes labels by.
constexpr DWORD kLabel = kChild | WS_GROUP | SS_LEFT;
// With LVS_OWNERDATA the list stores no texts: it knows a row count and asks its window for a cell
// when it draws one, as CRegisterDlg::OnGetDispInfo answers. The count must therefore follow the
// window's own rows. LVS_SHOWSELALWAYS keeps the chosen row marked after the focus has moved to a
// button that acts on it.
constexpr DWORD kReport = kChild | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_OWNERDATA |
                          LVS_SHOWSELALWAYS | LVS_NOSORTHEADER;
// No WS_VISIBLE here: the chart has the same rectangle as the monitor's list (7, 26, 466, 247),
// and both visible at the start would be drawn over each other.
constexpr DWORD kChart = WS_CHILD | WS_TABSTOP | WS_BORDER;

constexpr auto B = ControlKind::Button;
constexpr auto E = ControlKind::Edit;
constexpr auto C = ControlKind::ComboBox;
constexpr auto S = ControlKind::Static;
constexpr auto L = ControlKind::ListView;
constexpr auto H = ControlKind::Chart;

// Template order is the tab order.
constexpr ControlTemplate kMainControls[] = {
    {IDOK, B, "退出", 297, 16, 50, 55, kDefButton},
    {IDC_OPEN_CLOSE, B, "打开", 131, 17, 41, 54, kButton},
    {IDC_SEND_TEXT, E, "", 19, 269, 225, 14, kEdit},
    {IDC_SEND, B, "发送", 249, 269, 50, 14, kButton},
    {IDC_RECEIVE_TEXT, E, "", 19, 288, 280, 14, kEdit},
    {IDC_PORT, C, "", 55, 17, 58, 54, kDropList},
    {IDC_BAUD_RATE, C, "", 55, 37, 58, 54, kDropList},
    {IDC_STATIC, S, "串口号", 17, 21, 25, 8, kLabel},
    {IDC_STATIC, S, "波特率", 17, 41, 25, 8, kLabel},
    {IDC_PARITY, C, "", 55, 57, 58, 54, kDropList},
    {IDC_STATIC, S, "校验位", 17, 61, 25, 8, kLabel},
    {IDC_READ_METER_NUMBER, B, "读表号", 16, 155, 50, 14, kButton},
    {IDC_METER_NUMBER, E, "", 72, 155, 52, 14, kEdit},
    {IDC_SET_METER_NUMBER, B, "设置表号", 140, 155, 50, 14, kButton},
    {IDC_NEW_METER_NUMBER, E, "", 196, 155, 52, 14, kEdit},
    {IDC_ADDRESS, E, "", 72, 105, 52, 14, kEdit},
    {IDC_STATIC, S, "表号", 30, 107, 17, 8, kLabel},
    {IDC_SET_BAUD_RATE, B, "设波特率", 141, 179, 50, 14, kButton},
    {IDC_SET_PARITY, B, "设校验位", 141, 203, 50, 14, kButton},
    {IDC_SET_CYCLE_TIME, B, "设轮显时间", 141, 225, 50, 14, kButton},
    {IDC_NEW_CYCLE_TIME, E, "", 197, 225, 52, 14, kEdit},
    {IDC_READ_BAUD_RATE, B, "读波特率", 16, 179, 50, 14, kButton},
    {IDC_BAUD_RATE_RESULT, E, "", 72, 179, 52, 14, kEdit},
    {IDC_READ_PARITY, B, "读校验位", 16, 203, 50, 14, kButton},
    {IDC_PARITY_RESULT, E, "", 72, 203, 52, 14, kEdit},
    {IDC_READ_CYCLE_TIME, B, "读轮显时间", 16, 227, 50, 14, kButton},
    {IDC_CYCLE_TIME_RESULT, E, "", 72, 227, 52, 14, kEdit},
    {IDC_READ_ENERGY, B, "读电量", 16, 131, 50, 14, kButton},
    {IDC_ENERGY, E, "", 72, 131, 52, 14, kEdit},
    {IDC_CLEAR_ENERGY, B, "清零", 140, 131, 50, 14, kButton},
    {IDC_CLEAR_STATUS, S, "静态", 202, 135, 17, 8, kLabel},
    {IDC_SET_METER_NUMBER_STATUS, S, "静态", 259, 158, 17, 8, kLabel},
    {IDC_SET_BAUD_RATE_STATUS, S, "静态", 259, 183, 17, 8, kLabel},
    {IDC_SET_PARITY_STATUS, S, "静态", 259, 207, 17, 8, kLabel},
    {IDC_SET_CYCLE_TIME_STATUS, S, "静态", 259, 229, 17, 8, kLabel},
    {IDC_METER_PARITY, C, "", 197, 204, 51, 54, kDropList},
    {IDC_METER_BAUD_RATE, C, "", 197, 180, 51, 54, kDropList},
    {IDC_RELAY_TRIP, B, "拉闸", 299, 131, 50, 14, kButton},
    {IDC_RELAY_TRIP_STATUS, S, "静态", 358, 135, 17, 8, kLabel},
    {IDC_RELAY_CLOSE, B, "合闸", 300, 155, 50, 14, kButton},
    {IDC_RELAY_CLOSE_STATUS, S, "静态", 358, 159, 17, 8, kLabel},
    {IDC_INIT_METER, B, "初始化表", 300, 179, 50, 14, kButton},
    {IDC_INIT_METER_STATUS, S, "静态", 358, 183, 17, 8, kLabel},
};

// This is the one template with WS_VISIBLE, so the window shows as soon as it is made. Positions
// and sizes are in dialog units, which are measured from the font: another fontName or pointSize
// rescales the whole layout, and texts may then no longer fit their controls.
constexpr DialogTemplate kMainDialog{
    .id = IDD_KORVANE_DIALOG,
    .caption = "简单上位机通讯工具",
    .x = 0,
    .y = 0,
    .cx = 389,
    .cy = 325,
    .style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
             WS_MINIMIZEBOX,
    .exStyle = WS_EX_APPWINDOW,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kMainControls,
};

// These texts are also the keys by which English() finds their translation, so an edit here needs
// the same edit in ui/resources_en.h. The version in the second row is plain text, not taken from
// KORVANE_VERSION_WORDS, and has to be changed along with it. The last field of the icon row names
// the picture by its number in kIcons.
constexpr ControlTemplate kAboutControls[] = {
    {IDC_STATIC, S, "", 11, 17, 20, 20, kChild | SS_ICON, IDR_MAINFRAME},
    {IDC_STATIC, S, "Korvane 1.0 版", 40, 10, 119, 8, kLabel},
    {IDC_STATIC, S, "版权所有 (C) 2026", 40, 25, 119, 8, kLabel},
    {IDOK, B, "确定", 178, 7, 50, 16, kDefButton | WS_GROUP},
};

// DS_MODALFRAME without WS_THICKFRAME gives a frame that cannot be dragged to another size, so the
// fixed positions above hold.
constexpr DialogTemplate kAboutDialog{
    .id = IDD_ABOUTBOX,
    .caption = "关于 Korvane",
    .x = 0,
    .y = 0,
    .cx = 235,
    .cy = 55,
    .style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    .exStyle = 0,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kAboutControls,
};

// The list comes first, so that it has the focus and Enter presses no button.
constexpr ControlTemplate kMonitorControls[] = {
    {IDC_TRAFFIC_LIST, L, "", 7, 26, 466, 247, kReport},
    {IDC_TRAFFIC_CLEAR, B, "清除", 7, 7, 40, 14, kButton},
    {IDC_TRAFFIC_PAUSE, B, "暂停", 51, 7, 40, 14, kButton},
    {IDC_TRAFFIC_SAVE, B, "保存...", 95, 7, 40, 14, kButton},
    {IDC_TRAFFIC_REPEAT, B, "重复", 150, 7, 40, 14, kButton},
    {IDC_STATIC, S, "每", 195, 10, 10, 8, kLabel},
    {IDC_TRAFFIC_REPEAT_SECONDS, E, "", 206, 7, 26, 14, kEdit},
    {IDC_STATIC, S, "秒", 235, 10, 10, 8, kLabel},
    {IDC_STATIC, S, "应答超时(毫秒)", 270, 10, 58, 8, kLabel},
    {IDC_TRAFFIC_TIMEOUT, C, "", 330, 7, 50, 100, kDropList},
    {IDC_TRAFFIC_VIEW, B, "曲线", 389, 7, 40, 14, kButton},
    {IDC_TRAFFIC_SAVE_IMAGE, B, "存图...", 433, 7, 40, 14, kButton},
    // In the list's place, shown instead of it.
    {IDC_TRAFFIC_CHART, H, "", 7, 26, 466, 247, kChart},
};

// The x of 395 leaves 6 units beside the main dialog's width of 389. WS_THICKFRAME lets the user
// resize the window, so the list's size is just its first one: 7 + 466 leaves a margin of 7 in
// 480, and 26 + 247 leaves 7 in 280.
constexpr DialogTemplate kMonitorDialog{
    .id = IDD_TRAFFIC_MONITOR,
    .caption = "通讯监视",
    // Placed beside the main dialog when it opens, then shown.
    .x = 395,
    .y = 0,
    .cx = 480,
    .cy = 280,
    .style = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME,
    // A window of its own, which the main dialog can be raised above, not a dialog that
    // the window manager keeps on top of its owner.
    .exStyle = WS_EX_APPWINDOW,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kMonitorControls,
};

// The list comes first, as in the monitor.
constexpr ControlTemplate kRegisterControls[] = {
    {IDC_REG_LIST, L, "", 7, 26, 486, 217, kReport | LVS_SINGLESEL},
    {IDC_REG_POLL, B, "轮询", 7, 7, 40, 14, kButton},
    {IDC_STATIC, S, "每", 52, 10, 10, 8, kLabel},
    {IDC_REG_PERIOD, E, "", 63, 7, 26, 14, kEdit},
    {IDC_STATIC, S, "秒", 92, 10, 10, 8, kLabel},
    {IDC_REG_ADD, B, "添加...", 120, 7, 40, 14, kButton},
    {IDC_REG_EDIT, B, "编辑...", 164, 7, 40, 14, kButton},
    {IDC_REG_REMOVE, B, "删除", 208, 7, 40, 14, kButton},
    {IDC_REG_WRITE, B, "写入...", 252, 7, 40, 14, kButton},
    {IDC_REG_LOAD, B, "打开...", 310, 7, 40, 14, kButton},
    {IDC_REG_SAVE, B, "保存...", 354, 7, 40, 14, kButton},
    {IDC_REG_SAVE_VALUES, B, "存值...", 401, 7, 44, 14, kButton},
    {IDC_REG_RESTORE, B, "恢复...", 449, 7, 44, 14, kButton},
};

// The list and the last button both end at x 493 (7 + 486 and 449 + 44), which leaves the margin
// of 7 in a width of 500. A wider button row needs a wider cx and list as well. LVS_SINGLESEL on
// the list matches SelectedRow, which returns one row at most.
constexpr DialogTemplate kRegisterDialog{
    .id = IDD_REGISTERS,
    .caption = "寄存器",
    // Placed beside the main dialog when it opens, then shown.
    .x = 395,
    .y = 0,
    .cx = 500,
    .cy = 250,
    .style = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME,
    .exStyle = WS_EX_APPWINDOW,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kRegisterControls,
};

// Each line of the form sits 18 units below the one before, with its label 2 units lower than its
// field to line up the text. Another line would start at y 151 and need cy raised by 18. IDOK and
// IDCANCEL are the numbers that Enter and Escape send in a dialog, so both keys work without a
// handler of their own.
constexpr ControlTemplate kRegisterRowControls[] = {
    {IDC_STATIC, S, "名称", 7, 9, 48, 8, kLabel},
    {IDC_ROW_NAME, E, "", 58, 7, 90, 14, kEdit},
    {IDC_STATIC, S, "功能", 7, 27, 48, 8, kLabel},
    {IDC_ROW_FUNCTION, C, "", 58, 25, 90, 60, kDropList},
    {IDC_STATIC, S, "起始寄存器", 7, 45, 48, 8, kLabel},
    {IDC_ROW_REGISTER, E, "", 58, 43, 90, 14, kEdit},
    {IDC_STATIC, S, "类型", 7, 63, 48, 8, kLabel},
    {IDC_ROW_TYPE, C, "", 58, 61, 90, 100, kDropList},
    {IDC_STATIC, S, "字节序", 7, 81, 48, 8, kLabel},
    {IDC_ROW_ORDER, C, "", 58, 79, 90, 80, kDropList},
    {IDC_STATIC, S, "个数(hex)", 7, 99, 48, 8, kLabel},
    {IDC_ROW_COUNT, E, "", 58, 97, 90, 14, kEdit},
    {IDC_STATIC, S, "比例", 7, 117, 48, 8, kLabel},
    {IDC_ROW_SCALE, E, "", 58, 115, 90, 14, kEdit},
    {IDC_STATIC, S, "单位", 7, 135, 48, 8, kLabel},
    {IDC_ROW_UNIT, E, "", 58, 133, 90, 14, kEdit},
    {IDOK, B, "确定", 156, 7, 50, 14, kDefButton},
    {IDCANCEL, B, "取消", 156, 25, 50, 14, kButton},
};

// The height follows from the last field: 133 + 14 + a margin of 7 is 154. The width follows from
// the buttons in the same way: 156 + 50 + 7 is 213.
constexpr DialogTemplate kRegisterRowDialog{
    .id = IDD_REGISTER_ROW,
    .caption = "寄存器行",
    .x = 0,
    .y = 0,
    .cx = 213,
    .cy = 154,
    .style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    .exStyle = 0,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kRegisterRowControls,
};

// The value field comes before the label drawn above it, because the first control with a tab stop
// gets the focus: the user can type at once. IDC_VALUE_REGISTER has a number of its own, unlike
// the fixed label, so that its empty text can be filled in at run time.
constexpr ControlTemplate kRegisterValueControls[] = {
    {IDC_VALUE_TEXT, E, "", 30, 22, 127, 14, kEdit},
    {IDC_VALUE_REGISTER, S, "", 7, 7, 150, 8, kLabel},
    {IDC_STATIC, S, "值", 7, 24, 20, 8, kLabel},
    {IDOK, B, "确定", 163, 7, 50, 14, kDefButton},
    {IDCANCEL, B, "取消", 163, 25, 50, 14, kButton},
};

// The lower button sets the height: 25 + 14 + 7 is 46.
constexpr DialogTemplate kRegisterValueDialog{
    .id = IDD_REGISTER_VALUE,
    .caption = "写入数值",
    .x = 0,
    .y = 0,
    .cx = 220,
    .cy = 46,
    .style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    .exStyle = 0,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kRegisterValueControls,
};

// A template belongs to the Chinese module by being listed here; defining it is not enough. A new
// one needs its line here and its English twin in kEnglishDialogs, under the same number.
constexpr const DialogTemplate* kDialogs[] = {&kAboutDialog,       &kMainDialog,
                                              &kMonitorDialog,     &kRegisterDialog,
                                              &kRegisterRowDialog, &kRegisterValueDialog};

// References, so the words stay in one place and the rows below cannot drift from those of the
// library and the log. The table takes them through data(), which passes a pointer without a
// length: a word there has to be a whole literal ending in a zero, not a piece cut from a longer
// text.
constexpr const korvane::meter::TrafficWords& kMeterWords = korvane::meter::kTrafficWords;
constexpr const korvane::ui::TrafficLogWords& kLogWords = korvane::ui::kTrafficLogWords;

// The markers are numbered, so a translation may move %1, %2 and %3 about but has to keep what
// each stands for. The filter texts are pairs of a description and a pattern, split by "|" and
// closed by "||"; a missing bar shifts the pairs. "&" marks the key letter of a menu item.
// English() checks the template texts but not these, so a new string has to be added to
// kEnglishStrings by hand.
constexpr korvane::dialog::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "关于 Korvane(&A)..."},
    {IDS_TRAFFIC_MONITOR, "通讯监视(&M)..."},
    {IDS_REGISTERS, "寄存器(&R)..."},
    {IDS_NO_PORTS, "没有串口!!!"},
    {IDS_NO_PORT_CHOSEN, "没有选择串口！"},
    {IDS_OPEN_FAILED, "打开串口失败"},
    {IDS_PORT_GONE, "串口已断开，请检查连接后重新打开。"},
    {IDS_OPEN_PORT_FIRST, "请先打开串口！"},
    {IDS_BAD_FRAME, "收到错误帧！"},
    {IDS_OPEN, "打开"},
    {IDS_CLOSE, "关闭"},
    {IDS_ADAPTER_MAKER, "制造商："},
    {IDS_ADAPTER_PRODUCT, "产品："},
    {IDS_ADAPTER_SERIAL, "序列号："},
    // The meter library's own words, which the command-line program prints too.
    {IDS_RESULT_SUCCESS, korvane::meter::kSuccessText.data()},
    {IDS_RESULT_FAILURE, korvane::meter::kFailureText.data()},
    {IDS_CHART_VIEW, "曲线"},
    {IDS_LIST_VIEW, "列表"},
    {IDS_ENERGY_SERIES, "电量 (kWh)"},
    {IDS_LOAD_SERIES, "负荷 (kW)"},
    {IDS_IMAGE_FILTER, "PNG 图片 (*.png)|*.png||"},
    {IDS_IMAGE_SAVE_FAILED, "保存图片失败。"},
    {IDS_OPEN_NO_PERMISSION_GROUP,
     "没有权限：请把用户加入 %1 组（sudo adduser $USER %1），然后重新登录。"},
    {IDS_OPEN_NO_PERMISSION_OWNER, "没有权限：只有 %1 能打开它。"},
    {IDS_OPEN_NO_DEVICE, "设备不存在：适配器是否已插好？"},
    {IDS_OPEN_IN_USE_BY, "已被其他程序占用（%1），请先关闭该程序。"},
    {IDS_OPEN_IN_USE, "已被其他程序占用，请先关闭该程序。"},
    {IDS_OPEN_NOT_SERIAL, "这不是串口。"},
    {IDS_OPEN_SYSTEM_ERROR, "系统错误：%1"},
    {IDS_OPEN_NETWORK, "网络端口连接失败：%1"},
    {IDS_UNSAVED_LOG, "通讯记录尚未保存，是否保存？"},
    {IDS_TRAFFIC_PORT_OPENED, "打开 %1"},
    {IDS_TRAFFIC_PORT_CLOSED, "关闭"},
    {IDS_TRAFFIC_PORT_GONE, "串口已断开"},
    {IDS_TRAFFIC_PAUSE, "暂停"},
    {IDS_TRAFFIC_RESUME, "继续"},
    {IDS_TRAFFIC_REPEAT, "重复"},
    {IDS_TRAFFIC_STOP, "停止"},
    {IDS_TRAFFIC_AUTOMATIC, "自动"},
    {IDS_TRAFFIC_FILE_STEM, "通讯记录-%1"},
    {IDS_TRAFFIC_FILTER, "CSV 文件 (*.csv)|*.csv|所有文件 (*.*)|*.*||"},
    {IDS_TRAFFIC_SAVE_FAILED, "保存失败：%1。记录仍在窗口中，可以换个位置再保存。"},
    {IDS_TRAFFIC_BAD_INTERVAL, "重复间隔请填 1 到 3600 之间的整数秒。"},
    {IDS_TRAFFIC_SEND_COMMAND_FIRST, "请先在主窗口发送一条表命令。"},
    {IDS_TRAFFIC_REPEAT_READS_ONLY, "“%1”会改写电表，不能重复。重复只发送读取的命令。"},
    // The rows in the words of the log and of the meter library.
    {IDS_TRAFFIC_COLUMN_TIME, kLogWords.columns[0].data()},
    {IDS_TRAFFIC_COLUMN_DIRECTION, kLogWords.columns[1].data()},
    {IDS_TRAFFIC_COLUMN_BYTES, kLogWords.columns[2].data()},
    {IDS_TRAFFIC_COLUMN_MEANING, kLogWords.columns[3].data()},
    {IDS_TRAFFIC_SENT, kLogWords.sent.data()},
    {IDS_TRAFFIC_RECEIVED, kLogWords.received.data()},
    {IDS_TRAFFIC_DROPPED, kLogWords.dropped.data()},
    {IDS_TRAFFIC_ECHO, "回显"},
    {IDS_TRAFFIC_NO_REPLY, korvane::meter::kNoReplyText.data()},
    {IDS_TRAFFIC_METER, kMeterWords.meter.data()},
    {IDS_TRAFFIC_BROADCAST, kMeterWords.broadcast.data()},
    {IDS_TRAFFIC_READ_HOLDING, kMeterWords.read_holding.data()},
    {IDS_TRAFFIC_READ_INPUT, kMeterWords.read_input.data()},
    {IDS_TRAFFIC_WRITE_REGISTERS, kMeterWords.write_registers.data()},
    {IDS_TRAFFIC_VENDOR, kMeterWords.vendor.data()},
    {IDS_TRAFFIC_FUNCTION, kMeterWords.function.data()},
    {IDS_TRAFFIC_BAD_CRC, kMeterWords.bad_crc.data()},
    {IDS_TRAFFIC_TOO_SHORT, kMeterWords.too_short.data()},
    {IDS_TRAFFIC_NO_COMMAND, kMeterWords.no_command.data()},
    {IDS_TRAFFIC_EXCEPTION, kMeterWords.exception.data()},
    {IDS_TRAFFIC_MISMATCH, kMeterWords.mismatch.data()},
    {IDS_REG_COLUMN_NAME, "名称"},
    {IDS_REG_COLUMN_FUNCTION, "功能"},
    {IDS_REG_COLUMN_REGISTER, "寄存器"},
    {IDS_REG_COLUMN_TYPE, "类型"},
    {IDS_REG_COLUMN_ORDER, "字节序"},
    {IDS_REG_COLUMN_VALUE, "值"},
    {IDS_REG_COLUMN_UNIT, "单位"},
    {IDS_REG_COLUMN_STATUS, "状态"},
    {IDS_REG_COLUMN_TIME, "时间"},
    {IDS_REG_HOLDING, "保持 (03)"},
    {IDS_REG_INPUT, "输入 (04)"},
    {IDS_REG_POLL, "轮询"},
    {IDS_REG_STOP, "停止"},
    {IDS_REG_WRITE_QUESTION, "把 %1 从 %2 改为 %3？"},
    {IDS_REG_NOT_READ, "(未读)"},
    {IDS_REG_READ_ONLY, "%1 是输入寄存器，不能写入。"},
    {IDS_REG_BAD_VALUE, "不能写入：%1"},
    {IDS_REG_BAD_ADDRESS, "主窗口的表号请填 1 到 255。"},
    {IDS_REG_BAD_PERIOD, "轮询间隔请填 1 到 3600 之间的整数秒。"},
    {IDS_REG_CHOOSE_ROW, "请先选择一行。"},
    {IDS_REG_BAD_ROW, "这一行不能用：%1"},
    {IDS_REG_MAP_FILTER, "寄存器表 (*.csv)|*.csv|所有文件 (*.*)|*.*||"},
    {IDS_REG_MAP_UNREADABLE, "无法读取寄存器表：%1"},
    {IDS_REG_MAP_BAD_ROWS, "以下各行有错，已略过，其余各行已读入：%1"},
    {IDS_REG_MAP_SAVE_FAILED, "保存失败：%1。"},
    {IDS_REG_SENDING, "等待应答"},
    {IDS_REG_FILE_STEM, "寄存器表-%1"},
    {IDS_REG_DIFFERS, "与文件不同：%1"},
    {IDS_REG_SAME_AS_FILE, "电表与文件相同，无需写入。"},
    {IDS_REG_RESTORE_QUESTION, "以下寄存器与文件不同，是否写入文件中的值？%1"},
    {IDS_REG_LINE_SETTINGS_KEPT,
     "表号、校验位、波特率中不止一项不同，这几项不写入：请在主窗口逐项设置，或用 korvane-cli "
     "settings restore。"},
    {IDS_SAVE_NO_FILE_NAME, kLogWords.no_file_name.data()},
    {IDS_SAVE_NO_PERMISSION, kLogWords.no_permission.data()},
    {IDS_SAVE_NO_FOLDER, kLogWords.no_folder.data()},
    {IDS_SAVE_DISK_FULL, kLogWords.disk_full.data()},
    {IDS_SAVE_READ_ONLY, kLogWords.read_only.data()},
    {IDS_SAVE_IS_FOLDER, kLogWords.is_folder.data()},
    {IDS_SAVE_NAME_TOO_LONG, kLogWords.name_too_long.data()},
    {IDS_SAVE_OTHER_ERROR, kLogWords.other_error.data()},
    {IDS_SAVE_LINK_LOOP, kLogWords.link_loop.data()},
};

// The English templates: the Chinese ones with every text in English. A text without its
// English stops the build here.
constexpr const char* English(const char* chinese) {
    // Edit fields, lists and the icon have an empty text, which needs no entry in the table.
    if (std::string_view(chinese).empty())
        return chinese;
    // The first entry that matches wins, and one Chinese text has one English text in all dialogs:
    // "确定" is translated once for three of them. A text that needs two English wordings needs two
    // Chinese ones. The whole text has to match, so "打开" and "打开..." are separate entries.
    for (const korvane::ui::Translation& text : korvane::ui::kEnglishTemplateTexts) {
        // The view makes this a comparison of characters. Comparing the two pointers would not do,
        // as equal literals need not share an address.
        if (std::string_view(text.chinese) == chinese)
            return text.english;
    }
    // A throw cannot be part of a constant expression, so reaching it makes the initializer of a
    // constexpr table invalid and the compiler stops there. This works because the kEnglish tables
    // are constexpr; in a table that is merely const, the same gap would compile and throw when
    // the program starts.
    throw "a template text has no English in ui/resources_en.h";
}

// Taking the array by reference keeps its length in the type, so N is deduced and the result has
// exactly as many controls. A std::array is returned because a built-in array cannot be.
template <std::size_t N>
constexpr std::array<ControlTemplate, N> EnglishControls(const ControlTemplate (&controls)[N]) {
    std::array<ControlTemplate, N> english{};
    for (std::size_t i = 0; i < N; ++i) {
        // The whole control is copied before its text is replaced, so number, kind, place, style
        // and icon come from the Chinese row. A layout change made there reaches English by
        // itself.
        english[i] = controls[i];
        english[i].text = English(controls[i].text);
    }
    return english;
}

// Works on its own copy of the main dialog's controls, and only the width changes, so a label
// grows to the right from where it stands. The room differs: a label at x 259 has 41 units before
// the buttons at x 300, but one at x 358 has just 31 before the dialog's edge at 389.
constexpr auto WithWideResultLabels(
    std::array<ControlTemplate, std::size(kMainControls)> controls) {
    for (ControlTemplate& control : controls) {
        for (const CommandControls& command : kCommandControls) {
            // The kind is tested as well as the number, so a command whose result goes to an edit
            // field leaves that field at its own width.
            if (control.kind == S && control.id == command.result)
                control.cx = korvane::ui::kEnglishResultLabelWidth;
        }
    }
    return controls;
}

// The template comes in by value, so size, style and font are kept and the Chinese original stays
// as it is. The controls are passed as a span, which does not own them: the array has to live as
// long as the template, so it must be a named constant of this namespace, not the direct result of
// EnglishControls.
constexpr DialogTemplate EnglishDialog(DialogTemplate dialog,
                                       std::span<const ControlTemplate> controls) {
    // Captions are looked up in the same table as control texts, so a new dialog's caption needs
    // an entry there too.
    dialog.caption = English(dialog.caption);
    // Without this the copy would still point at the Chinese controls, under an English caption.
    dialog.controls = controls;
    return dialog;
}

// Only the main dialog goes through the widening, whose parameter has the length of kMainControls.
// The other dialogs keep the Chinese widths, so their English texts have to fit them.
constexpr auto kEnglishMainControls = WithWideResultLabels(EnglishControls(kMainControls));
constexpr auto kEnglishAboutControls = EnglishControls(kAboutControls);
constexpr auto kEnglishMonitorControls = EnglishControls(kMonitorControls);
constexpr DialogTemplate kEnglishMainDialog = EnglishDialog(kMainDialog, kEnglishMainControls);
constexpr DialogTemplate kEnglishAboutDialog = EnglishDialog(kAboutDialog, kEnglishAboutControls);
constexpr DialogTemplate kEnglishMonitorDialog =
    EnglishDialog(kMonitorDialog, kEnglishMonitorControls);
constexpr auto kEnglishRegisterControls = EnglishControls(kRegisterControls);
constexpr auto kEnglishRegisterRowControls = EnglishControls(kRegisterRowControls);
constexpr auto kEnglishRegisterValueControls = EnglishControls(kRegisterValueControls);
constexpr DialogTemplate kEnglishRegisterDialog =
    EnglishDialog(kRegisterDialog, kEnglishRegisterControls);
constexpr DialogTemplate kEnglishRegisterRowDialog =
    EnglishDialog(kRegisterRowDialog, kEnglishRegisterRowControls);
constexpr DialogTemplate kEnglishRegisterValueDialog =
    EnglishDialog(kRegisterValueDialog, kEnglishRegisterValueControls);
// The same six numbers as in kDialogs. A dialog listed in one table alone would exist in one
// language alone.
constexpr const DialogTemplate* kEnglishDialogs[] = {
    &kEnglishAboutDialog,    &kEnglishMainDialog,        &kEnglishMonitorDialog,
    &kEnglishRegisterDialog, &kEnglishRegisterRowDialog, &kEnglishRegisterValueDialog};

// FVIRTKEY makes 'M' a key rather than a character, so Caps Lock does not matter, and FCONTROL
// takes effect only with it. The letter has to be a capital: the code of 'm', 0x6D, is the minus
// key of the number pad.
constexpr ACCEL kMainKeys[] = {
    {FVIRTKEY | FCONTROL, 'M', IDM_TRAFFIC_MONITOR},
};

constexpr korvane::dialog::AcceleratorTable kAccelerators[] = {
    {IDR_MAIN_ACCELERATORS, kMainKeys},
};

// The number beside each picture has to be its real size in pixels; a picture redrawn at another
// size needs a new number too.
constexpr korvane::dialog::IconImage kMeterIcon[] = {
    {48, meter_icon_48},
    {32, meter_icon_32},
    {16, meter_icon_16},
};

// The About box's icon control asks for this same number, so changing it in one place alone leaves
// that control without its picture.
constexpr korvane::dialog::IconResource kIcons[] = {
    {IDR_MAINFRAME, kMeterIcon},
};

// One macro fills both version lists, so the file and product versions cannot differ. Language and
// code page describe the texts of this record, which is in Chinese and stays so when the windows
// are in English.
constexpr korvane::dialog::VersionInfo kVersion{
    .fileVersion = {KORVANE_VERSION_WORDS},
    .productVersion = {KORVANE_VERSION_WORDS},
    .language = 0x0804,  // Chinese (PRC)
    .codePage = 936,
    .companyName = "",
    .fileDescription = "Korvane",
    .internalName = "Korvane",
    .originalFilename = "Korvane.exe",
    .productName = "Korvane",
    .legalCopyright = "版权所有 (C) 2026",
};

// Holds what does not depend on the language and so names none. Like the two modules below, it
// refers to the tables above instead of copying them, so they have to last as long as the program.
const korvane::dialog::ResourceModule kModule{
    .icons = kIcons,
    .version = &kVersion,
    .accelerators = kAccelerators,
};
// The two language modules use the same dialog and string numbers and are told apart by the
// language field; code that asks for IDD_REGISTERS need not know which one answers.
const korvane::dialog::ResourceModule kChineseModule{
    .dialogs = kDialogs,
    .strings = kStrings,
    .language = korvane::dialog::kChineseLanguage,
};
const korvane::dialog::ResourceModule kEnglishModule{
    .dialogs = kEnglishDialogs,
    .strings = korvane::ui::kEnglishStrings,
    .language = korvane::dialog::kEnglishLanguage,
};

// These objects are there for what their constructors do, and nothing here reads them afterwards.
// They must stay below the modules, as objects in one file are initialized in the order they are
// declared. All names here are local to the file, so if it were linked from a static library the
// linker could drop it whole, and the resources with it.
const korvane::dialog::ResourceRegistration kRegistration{kModule};
const korvane::dialog::ResourceRegistration kChineseRegistration{kChineseModule};
const korvane::dialog::ResourceRegistration kEnglishRegistration{kEnglishModule};

}  // namespace
