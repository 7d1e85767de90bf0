// The tool's English texts. ui/resources.cpp builds the English module from them: the
// dialog templates keep their Chinese layout with each text replaced by its English here,
// and the strings are the English string table.
//
// A new text needs its English here: a template text without one stops the build, and a
// string without one fails the resource tests.
#pragma once

#include "platform/dialog/resources.h"
#include "ui/resource.h"

namespace korvane::ui {

struct Translation {
    const char* chinese;
    const char* english;
};

// Captions and control texts of the dialog templates, by their Chinese text.
inline constexpr Translation kEnglishTemplateTexts[] = {
    // The main dialog.
    {"简单上位机通讯工具", "Simple Meter Tool"},
    {"退出", "Exit"},
    {"打开", "Open"},
    {"发送", "Send"},
    {"串口号", "Port"},
    {"波特率", "Baud"},
    {"校验位", "Parity"},
    {"表号", "Addr"},
    {"读表号", "Read number"},
    {"设置表号", "Set number"},
    {"读波特率", "Read baud"},
    {"设波特率", "Set baud"},
    {"读校验位", "Read parity"},
    {"设校验位", "Set parity"},
    {"读轮显时间", "Read cycle"},
    {"设轮显时间", "Set cycle"},
    {"读电量", "Read energy"},
    {"清零", "Clear"},
    {"拉闸", "Trip relay"},
    {"合闸", "Close relay"},
    {"初始化表", "Init meter"},
    // The status labels' placeholder, replaced before the dialog shows.
    {"静态", "-"},
    // The About box.
    {"关于 Korvane", "About Korvane"},
    {"Korvane 1.0 版", "Korvane Version 1.0"},
    {"版权所有 (C) 2026", "Copyright (C) 2026"},
    {"确定", "OK"},
    // The traffic monitor: "Repeat [N] s", as there is no room for "every".
    {"通讯监视", "Traffic Monitor"},
    {"清除", "Clear"},
    {"暂停", "Pause"},
    {"保存...", "Save..."},
    {"重复", "Repeat"},
    {"每", ""},
    {"秒", "s"},
    {"应答超时(毫秒)", "Timeout (ms)"},
    {"曲线", "Chart"},
    {"存图...", "Image..."},
};

// The main dialog's result labels are wider in English, into the free room on their right,
// so that "Failed" shows whole.
inline constexpr short kEnglishResultLabelWidth = 25;

inline constexpr dialog::StringResource kEnglishStrings[] = {
    {IDS_ABOUTBOX, "&About Korvane..."},
    {IDS_TRAFFIC_MONITOR, "Traffic &Monitor..."},
    {IDS_NO_PORTS, "No serial ports!"},
    {IDS_NO_PORT_CHOSEN, "No serial port chosen!"},
    {IDS_OPEN_FAILED, "Could not open the serial port"},
    {IDS_PORT_GONE, "The serial port is gone. Check the connection, then open it again."},
    {IDS_OPEN_PORT_FIRST, "Open the serial port first!"},
    {IDS_BAD_FRAME, "Bad frame received!"},
    {IDS_OPEN, "Open"},
    {IDS_CLOSE, "Close"},
    {IDS_ADAPTER_MAKER, "Maker: "},
    {IDS_ADAPTER_PRODUCT, "Product: "},
    {IDS_ADAPTER_SERIAL, "Serial number: "},
    {IDS_RESULT_SUCCESS, "OK"},
    {IDS_RESULT_FAILURE, "Failed"},
    {IDS_CHART_VIEW, "Chart"},
    {IDS_LIST_VIEW, "List"},
    {IDS_ENERGY_SERIES, "Energy (kWh)"},
    {IDS_LOAD_SERIES, "Load (kW)"},
    {IDS_IMAGE_FILTER, "PNG images (*.png)|*.png||"},
    {IDS_IMAGE_SAVE_FAILED, "Could not save the image."},
    {IDS_OPEN_NO_PERMISSION_GROUP,
     "No permission: join the %1 group (sudo adduser $USER %1), then log in again."},
    {IDS_OPEN_NO_PERMISSION_OWNER, "No permission: only %1 may open it."},
    {IDS_OPEN_NO_DEVICE, "No such device: is the adapter plugged in?"},
    {IDS_OPEN_IN_USE_BY, "In use by another program (%1): close it first."},
    {IDS_OPEN_IN_USE, "In use by another program: close it first."},
    {IDS_OPEN_NOT_SERIAL, "This is not a serial port."},
    {IDS_OPEN_SYSTEM_ERROR, "System error: %1"},
    {IDS_OPEN_NETWORK, "The network port failed: %1"},
    {IDS_UNSAVED_LOG, "The traffic log has not been saved. Save it?"},
    {IDS_TRAFFIC_PORT_OPENED, "Opened %1"},
    {IDS_TRAFFIC_PORT_CLOSED, "Closed"},
    {IDS_TRAFFIC_PORT_GONE, "Serial port gone"},
    {IDS_TRAFFIC_PAUSE, "Pause"},
    {IDS_TRAFFIC_RESUME, "Resume"},
    {IDS_TRAFFIC_REPEAT, "Repeat"},
    {IDS_TRAFFIC_STOP, "Stop"},
    {IDS_TRAFFIC_AUTOMATIC, "Auto"},
    {IDS_TRAFFIC_FILE_STEM, "traffic-%1"},
    {IDS_TRAFFIC_FILTER, "CSV files (*.csv)|*.csv|All files (*.*)|*.*||"},
    {IDS_TRAFFIC_SAVE_FAILED,
     "Could not save: %1. The records are still in the window; save them somewhere else."},
    {IDS_TRAFFIC_BAD_INTERVAL, "Enter a repeat interval of 1 to 3600 whole seconds."},
    {IDS_TRAFFIC_SEND_COMMAND_FIRST, "Send a meter command from the main window first."},
    {IDS_TRAFFIC_REPEAT_READS_ONLY,
     "\"%1\" changes the meter and is not repeated. Repeat sends reading commands only."},
    {IDS_TRAFFIC_COLUMN_TIME, "Time"},
    {IDS_TRAFFIC_COLUMN_DIRECTION, "Dir"},
    {IDS_TRAFFIC_COLUMN_BYTES, "Bytes"},
    {IDS_TRAFFIC_COLUMN_MEANING, "Meaning"},
    {IDS_TRAFFIC_SENT, "TX"},
    {IDS_TRAFFIC_RECEIVED, "RX"},
    {IDS_TRAFFIC_DROPPED, "%1 earlier rows dropped"},
    {IDS_TRAFFIC_ECHO, "echo"},
    {IDS_TRAFFIC_NO_REPLY, "no reply"},
    {IDS_TRAFFIC_METER, "meter %1"},
    {IDS_TRAFFIC_BROADCAST, "all meters"},
    {IDS_TRAFFIC_READ_HOLDING, "Read holding register %1"},
    {IDS_TRAFFIC_READ_INPUT, "Read input register %1"},
    {IDS_TRAFFIC_WRITE_REGISTERS, "Write registers %1"},
    {IDS_TRAFFIC_VENDOR, "Vendor command %1"},
    {IDS_TRAFFIC_FUNCTION, "Function %1"},
    {IDS_TRAFFIC_BAD_CRC, "CRC error"},
    {IDS_TRAFFIC_TOO_SHORT, "too short"},
    {IDS_TRAFFIC_NO_COMMAND, "no command sent"},
    {IDS_TRAFFIC_EXCEPTION, "Failed (exception %1)"},
    {IDS_SAVE_NO_FILE_NAME, "no file name"},
    {IDS_SAVE_NO_PERMISSION, "no permission to write"},
    {IDS_SAVE_NO_FOLDER, "the folder does not exist"},
    {IDS_SAVE_DISK_FULL, "the disk is full"},
    {IDS_SAVE_READ_ONLY, "read-only file system"},
    {IDS_SAVE_IS_FOLDER, "the name is a folder"},
    {IDS_SAVE_NAME_TOO_LONG, "the file name is too long"},
    {IDS_SAVE_OTHER_ERROR, "error %1"},
    {IDS_SAVE_LINK_LOOP, "too many or looping symbolic links"},
};

}  // namespace korvane::ui
