// The register window beside the real dialog and engine: it polls the meter's own map
// from the simulated meter, writes a libmodbus slave's register only after a yes, loads
// and saves register map files, speaks English without a Chinese character, and its
// traffic shows in the monitor with the verdicts of register replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meter/register_map.h"
#include "platform/dialog/ui_language.h"
#include "tests/common/file_text.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/modbus_slave_fixture.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace korvane::meter;

// Drives the register window through its menu item, buttons and list while a simulated meter, a
// pseudo-terminal or a Modbus slave answers at the far end of the port. Each test opens the port,
// then the window, and where row values matter it starts a poll and waits in PassDone before
// reading them. A second press of the poll button ends further passes, so that later changes to a
// row have another cause. Answers to message boxes and the handlers that fill modal dialogs must
// be in place before the press that opens them, because that press returns only after the dialog
// has closed.
constexpr const char* kMenuItem = "寄存器(&R)...";

// Reads the text from the list control and not from the window's Rows(), so the tests compare what
// the operator sees. Cells come back in column order, counted from 0.
std::vector<std::vector<std::string>> Cells(CDialog& window, int listId, int columns) {
    std::vector<std::vector<std::string>> rows;
    auto* list = static_cast<CListCtrl*>(window.GetDlgItem(listId));
    // A window without that control gives a null list and so no rows; callers that index the
    // result check its size first.
    for (int i = 0; list && i < list->GetItemCount(); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < columns; ++c)
            row.push_back(list->GetItemText(i, c).str());
        rows.push_back(row);
    }
    return rows;
}

// The monitor's rows without their time: direction, bytes, meaning.
std::vector<std::vector<std::string>> MonitorRows(CKorvaneDlg& d) {
    std::vector<std::vector<std::string>> rows = Cells(d.m_dlgMonitor, IDC_TRAFFIC_LIST, 4);
    // Dropping the time moves the other cells down by one: direction is index 0, bytes 1 and
    // meaning 2. Cells was asked for four columns, so there is a first cell to erase.
    for (auto& row : rows)
        row.erase(row.begin());
    return rows;
}

// Whether text holds a character of the CJK blocks (and their punctuation), U+2E80 to U+FFEF.
bool HasChinese(const std::string& text) {
    // Written as i + 1 < size, not i < size - 1, because the unsigned size of an empty string
    // would wrap around.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto next = static_cast<unsigned char>(text[i + 1]);
        // Rebuilds the upper ten bits of a three-byte UTF-8 character; the last six stay zero,
        // which is enough for these bounds. For 电 (E7 94 B5), 7 << 12 gives 0x7000 and 0x14 << 6
        // gives 0x500, so code is 0x7500 and in range.
        const unsigned code = ((lead & 0x0Fu) << 12) | ((next & 0x3Fu) << 6);
        // A continuation byte starts with the bits 10 and fails the lead test, so the scan can
        // step byte by byte without finding a character in the middle of another.
        if ((lead & 0xF0u) == 0xE0u && code >= 0x2E80 && code <= 0xFFEF)
            return true;
    }
    return false;
}

// Every row has a reply (or its want) since the poll started.
bool PassDone(const CRegisterDlg& window) {
    // Only the time is looked at, so a row that failed counts as done too; tests that need a good
    // reply check its status or value as well.
    for (const CRegisterDlg::Row& row : window.Rows()) {
        if (row.time.empty())
            return false;
    }
    // With no rows there is nothing to wait for, and true here would let a test go on to index an
    // empty list.
    return !window.Rows().empty();
}

CRegisterDlg& OpenFromMenu(CKorvaneDlg& d) {
    // Alt+Space has to come first, since it brings up the popup menu the next line chooses from.
    // The checks are EXPECT because ASSERT needs a function that returns void.
    dt::PressKey(d, dt::Key::Space, /*alt=*/true);
    EXPECT_TRUE(dt::ChoosePopupMenuItem(kMenuItem));
    EXPECT_TRUE(WaitFor([&] { return d.m_dlgRegisters.IsWindowVisible(); }));
    return d.m_dlgRegisters;
}

class RegisterWindow : public DialogTest {};

TEST_F(RegisterWindow, PollsTheMetersOwnMapAndTheMonitorJudgesItsReplies) {
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        // A meter command first: its field must not take the register replies.
        Press(d, IDC_READ_BAUD_RATE);
        // Waiting for the field means the command's reply has been handled before the poll puts
        // requests of its own on the line.
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_BAUD_RATE_RESULT) == "9600."; }));
        d.m_dlgMonitor.Open(&d);
        CRegisterDlg& window = OpenFromMenu(d);
        // The register window is not modal: the main dialog stays enabled, and the tests press its
        // buttons while the window is up.
        EXPECT_TRUE(d.IsWindowEnabled());
        std::vector<std::string> names;
        for (const CRegisterDlg::Row& row : window.Rows())
            names.push_back(row.desc.name);
        EXPECT_EQ(names, (std::vector<std::string>{"波特率", "校验位", "表号", "轮显时间", "继电器",
                                                   "电量"}));
        window.SetDlgItemText(IDC_REG_PERIOD, "1");
        Press(window, IDC_REG_POLL);
        EXPECT_EQ(Text(window, IDC_REG_POLL), "停止");
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << meter.Log();
        // Nine columns: name, function, register, type, order, value, unit, status and time, so
        // the value is index 5 and the status index 7.
        const auto cells = Cells(window, IDC_REG_LIST, 9);
        ASSERT_EQ(cells.size(), 6u);
        // The time cannot be known beforehand, so that cell is compared with itself and only the
        // other eight are really checked.
        EXPECT_EQ(cells[0],
                  (std::vector<std::string>{"波特率", "保持 (03)", "0x0000", "float32", "ABCD",
                                            "9600", "baud", "成功", cells[0][8]}));
        EXPECT_EQ(cells[5][0], "电量");
        EXPECT_EQ(cells[5][1], "输入 (04)");
        EXPECT_EQ(cells[5][5], "123.45");
        EXPECT_EQ(cells[5][6], "kWh");
        for (const auto& row : cells)
            EXPECT_EQ(row[7], "成功") << row[0];
        // The next pass comes after the period, and the poll stops on its button.
        const std::string firstTime = window.Rows()[0].time;
        // The meter's values do not change between passes, so a new time in the first row is what
        // shows that a second pass came.
        ASSERT_TRUE(WaitFor([&] { return window.Rows()[0].time != firstTime; }));
        Press(window, IDC_REG_POLL);
        EXPECT_FALSE(window.IsPolling());
        EXPECT_EQ(Text(window, IDC_REG_POLL), "轮询");

        // The register replies are judged as register replies, though their requests are
        // the bytes of meter commands: the baud rate is "9600" in the monitor, not the
        // command's "9600.", and the button's field kept its own.
        EXPECT_EQ(Text(d, IDC_BAUD_RATE_RESULT), "9600.");
        EXPECT_EQ(Text(d, IDC_ENERGY), "");
        const auto rows = MonitorRows(d);
        int energyReplies = 0;
        int baudReplies = 0;
        // Looks at each sent row with the row right after it, where its reply is expected. The
        // bound leaves out a last row with no successor and also covers an empty list.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            if (rows[i][0] != "发送")
                continue;
            if (rows[i][2] == "读电量 表号 1" && rows[i + 1][2] == "123.45")
                ++energyReplies;
            // The exact "9600" keeps the button's own reply out of the count, as that one reads
            // "9600." with a point.
            if (rows[i][2] == "读波特率 表号 1" && rows[i + 1][2] == "9600")
                ++baudReplies;
        }
        // How many passes fit in before the stop depends on timing, so only a minimum can be asked
        // for.
        EXPECT_GE(energyReplies, 1);
        EXPECT_GE(baudReplies, 1);
    });
    // The streamed text is evaluated only on failure, when there is at least one box for front()
    // to return.
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front();
}

// The row dialog's fields, and the list's selection as the operator makes it.
void Select(CRegisterDlg& window, int row) {
    auto& list = *static_cast<CListCtrl*>(window.GetDlgItem(IDC_REG_LIST));
    // Index -1 addresses every item, so the old selection is cleared first and exactly one row is
    // selected afterwards.
    list.SetItemState(-1, 0, LVIS_SELECTED);
    list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
}

TEST_F(RegisterWindow, ALostPortEndsThePollAndNothingOfItGoesToThePortOpenedNext) {
    const std::vector<std::string> args = {"--energy", "123.45", "--rate", "0", "--name", "gone"};
    // Held by pointer so that a second simulator, started with the same arguments, can take the
    // place of the stopped one inside the lambda.
    auto meter = std::make_unique<MeterSim>(args);
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter->path()));
        CRegisterDlg& window = OpenFromMenu(d);
        window.SetDlgItemText(IDC_REG_PERIOD, "3");
        Press(window, IDC_REG_POLL);
        // The first pass must be over before the meter stops, so the loss falls in the pause
        // between passes, with the next one still pending.
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << meter->Log();
        meter->Stop();
        ASSERT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); })) << "the port stays open";
        // Nobody pressed the button: its label going back to 轮询 shows that the loss of the port
        // itself ended the poll.
        EXPECT_EQ(Text(window, IDC_REG_POLL), "轮询");

        // Opened again within the poll's period: no pass of the lost session comes.
        meter = std::make_unique<MeterSim>(args);
        ASSERT_TRUE(OpenPort(d, meter->path())) << meter->Log();
        // 4000 ms is longer than the poll period of 3, so a pass left over from the lost session
        // would have reached the new meter by now.
        Settle(4000);
        // The new simulator has received nothing at all, so opening the port sends no request
        // either.
        EXPECT_EQ(meter->Received(), std::vector<std::string>{}) << meter->Log();
        EXPECT_EQ(Text(window, IDC_REG_POLL), "轮询");
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
}

TEST_F(RegisterWindow, RowsAreAddedEditedAndRemovedAndAValueWrittenThroughItsDialog) {
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    std::vector<std::string> rowTries;
    // Runs while the row dialog is open, once for the add and once for the edit. The register text
    // is recorded before anything is typed, so the second entry shows what the edit was filled
    // with.
    script.actions[IDD_REGISTER_ROW] = [&](CDialog& row) {
        rowTries.push_back(Text(row, IDC_ROW_REGISTER));
        if (rowTries.size() == 1) {
            // A register that is no number is refused, and the dialog stays.
            row.SetDlgItemText(IDC_ROW_NAME, "spare");
            row.SetDlgItemText(IDC_ROW_REGISTER, "0x1zz");
            Press(row, IDOK);
            EXPECT_TRUE(row.IsWindowVisible());
            row.SetDlgItemText(IDC_ROW_REGISTER, "0x0200");
            EXPECT_TRUE(Choose(row, IDC_ROW_FUNCTION, "保持 (03)"));
            EXPECT_TRUE(Choose(row, IDC_ROW_TYPE, "int32"));
            EXPECT_TRUE(Choose(row, IDC_ROW_ORDER, "CDAB"));
            row.SetDlgItemText(IDC_ROW_SCALE, "0.5");
        } else {
            // The edit changes the function alone; the other fields keep what the dialog was
            // opened with.
            EXPECT_TRUE(Choose(row, IDC_ROW_FUNCTION, "输入 (04)"));
        }
        // An accepted OK ends the modal dialog, and only then does the press that opened it return
        // to the test.
        Press(row, IDOK);
    };
    std::vector<std::string> valueShown;
    script.actions[IDD_REGISTER_VALUE] = [&](CDialog& value) {
        // Taken before the new text goes in, so it holds the value the dialog offered.
        valueShown = {Text(value, IDC_VALUE_REGISTER), Text(value, IDC_VALUE_TEXT)};
        value.SetDlgItemText(IDC_VALUE_TEXT, "7");
        Press(value, IDOK);
    };
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CRegisterDlg& window = OpenFromMenu(d);
        ASSERT_EQ(window.Rows().size(), 6u);
        Press(window, IDC_REG_ADD);
        ASSERT_EQ(window.Rows().size(), 7u);
        const RegisterSpec added = window.Rows()[6].desc;
        EXPECT_EQ(added.name, "spare");
        EXPECT_EQ(added.first, 0x0200);
        EXPECT_EQ(added.type, RegisterType::Int32);
        EXPECT_EQ(added.order, ByteOrder::CDAB);
        // 0.5 has an exact binary form, so the parsed double can be compared for equality.
        EXPECT_EQ(added.scale, 0.5);
        EXPECT_EQ(added.function, FC_READ_HOLDING);
        // This box is the refusal of "0x1zz". Boxes add up over the whole test, so the later
        // counts of 2 and 3 include it.
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_NE(boxes.Texts()[0].find("0x1zz"), std::string::npos) << boxes.Texts()[0];

        Press(window, IDC_REG_EDIT);  // the new row is the one selected
        EXPECT_EQ(rowTries.back(), "0x0200");
        EXPECT_EQ(window.Rows()[6].desc.function, FC_READ_INPUT);
        Press(window, IDC_REG_REMOVE);
        EXPECT_EQ(window.Rows().size(), 6u);
        EXPECT_EQ(window.Rows()[5].desc.name, "电量");

        // The cycle time through its value dialog: the question, then the meter holds 7.
        Press(window, IDC_REG_POLL);
        // The write question names the old value, so a pass has to fill the rows first; the 3 in
        // the question comes from it.
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << meter.Log();
        Press(window, IDC_REG_POLL);
        Select(window, 3);
        // Set before the press, because the question is asked and answered within it.
        boxes.answer = IDYES;
        Press(window, IDC_REG_WRITE);
        EXPECT_EQ(valueShown, (std::vector<std::string>{"轮显时间 (0x000A float32 ABCD)", "3"}));
        ASSERT_EQ(boxes.boxes.size(), 2u);
        EXPECT_EQ(boxes.Texts()[1], "把 轮显时间 (0x000A float32 ABCD) 从 3 s 改为 7 s？");
        // The poll has been stopped, so no later pass can be what puts the 7 in the row.
        ASSERT_TRUE(WaitFor([&] { return window.Rows()[3].value == "7"; }))
            << window.Rows()[3].status;
        // Asks the meter again through the main dialog's own command, so the check does not rest
        // on the register window's row.
        Press(d, IDC_READ_CYCLE_TIME);
        EXPECT_TRUE(WaitFor([&] { return Text(d, IDC_CYCLE_TIME_RESULT) == "7."; }));

        // An input register takes no value.
        Select(window, 5);
        Press(window, IDC_REG_WRITE);
        ASSERT_EQ(boxes.boxes.size(), 3u);
        EXPECT_EQ(boxes.Texts()[2], "电量 (0x0100 float32 ABCD) 是输入寄存器，不能写入。");
    });
}

// The file keeps 3 while the meter moves to 9. The first restore is answered no and leaves 9, the
// second is answered yes and writes 3, and the third finds no difference and asks nothing.
TEST_F(RegisterWindow, ItsValuesAreSavedComparedWithTheMeterAndRestoredAfterAYes) {
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    TempDir dir;
    const std::string file = dir.path() + "/values.csv";
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CRegisterDlg& window = OpenFromMenu(d);
        Press(window, IDC_REG_POLL);
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << meter.Log();
        Press(window, IDC_REG_POLL);
        // Saved after a full pass, so the file has a value from the meter for the rows; the cycle
        // time's line ends in its unit and value, ",s,3".
        ASSERT_TRUE(window.SaveValues(file));
        const std::string saved = testsupport::ReadFile(file);
        EXPECT_NE(saved.find(",unit,value\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find(",s,3\n"), std::string::npos) << saved;

        // The meter's cycle time moves on.
        d.SetDlgItemText(IDC_NEW_CYCLE_TIME, "9");
        Press(d, IDC_SET_CYCLE_TIME);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_SET_CYCLE_TIME_STATUS) == "成功"; }));
        const auto cycleTime = [&] {
            // The field is emptied first, or the wait would end at once on the previous reading,
            // such as "9." after 3 was written. On a timeout the lambda returns an empty text and
            // the caller's comparison fails.
            d.SetDlgItemText(IDC_CYCLE_TIME_RESULT, "");
            Press(d, IDC_READ_CYCLE_TIME);
            WaitFor([&] { return !Text(d, IDC_CYCLE_TIME_RESULT).empty(); });
            return Text(d, IDC_CYCLE_TIME_RESULT);
        };
        // The meter's value stands before the arrow and the file's after it. The row last polled 3
        // and the poll is off, so the 9 can only come from the restore reading the meter again.
        const std::string question =
            "以下寄存器与文件不同，是否写入文件中的值？\n轮显时间 (0x000A float32 ABCD): 9 -> 3";

        boxes.answer = IDNO;
        ASSERT_TRUE(window.RestoreValues(file));
        // The box is waited for, as the comparison needs replies from the meter that arrive after
        // RestoreValues has returned.
        ASSERT_TRUE(WaitFor([&] { return boxes.boxes.size() == 1; })) << meter.Log();
        EXPECT_EQ(boxes.Texts()[0], question);
        EXPECT_EQ(window.Rows()[3].status, "与文件不同：3");
        // Gives a write that should not have gone out time to reach the meter before the value is
        // read back.
        Settle(200);
        EXPECT_EQ(cycleTime(), "9.");

        boxes.answer = IDYES;
        ASSERT_TRUE(window.RestoreValues(file));
        ASSERT_TRUE(WaitFor([&] { return boxes.boxes.size() == 2; })) << meter.Log();
        EXPECT_EQ(boxes.Texts()[1], question);
        ASSERT_TRUE(WaitFor([&] { return window.Rows()[3].value == "3"; }))
            << window.Rows()[3].status;
        EXPECT_EQ(cycleTime(), "3.");

        ASSERT_TRUE(window.RestoreValues(file));
        ASSERT_TRUE(WaitFor([&] { return boxes.boxes.size() == 3; })) << meter.Log();
        EXPECT_EQ(boxes.Texts()[2], "电表与文件相同，无需写入。");
    });
}

TEST_F(RegisterWindow, AFrameThatAnswersAnotherRequestLeavesTheRowWaitingForItsOwn) {
    // The test holds the far end itself, so it can send a reply that carries another meter's
    // address.
    PtyLine line;
    ports.LinkPort("line", line.Path());
    TempDir dir;
    const std::string map = dir.path() + "/one.csv";
    testsupport::WriteFile(map, "register,type\n0x0200,uint16\n");
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, line.Path()));
        CRegisterDlg& window = OpenFromMenu(d);
        d.m_dlgMonitor.Open(&d);
        ASSERT_TRUE(window.LoadMap(map));
        Press(window, IDC_REG_POLL);
        // Stopping prevents another pass but does not drop the request already sent: its row still
        // takes the reply below.
        Press(window, IDC_REG_POLL);  // one pass only
        // A Modbus RTU read request is 8 bytes: address, function, two for the register, two for
        // the count and two for the CRC.
        const Bytes request = line.Receive(8);
        ASSERT_EQ(request, BuildRegisterRead(1, window.Rows()[0].desc));
        // Meter 2's answer to the same read, then meter 1's own.
        const auto reply = [](std::uint8_t address, std::uint8_t high) {
            // Address, function 03, a byte count of 2, then the value, high byte first. With 0x56
            // it is 0x5634 = 86 * 256 + 52 = 22068.
            Bytes frame = {address, 0x03, 0x02, high, 0x34};
            // Computed over the five bytes before the CRC is appended, then sent low byte first,
            // as Modbus RTU has it.
            const std::uint16_t crc = Crc16(frame);
            frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
            frame.push_back(static_cast<std::uint8_t>(crc >> 8));
            return frame;
        };
        // The CRC is right, so the foreign address is the only thing that sets this frame apart
        // from an answer to the request.
        ASSERT_TRUE(line.Send(reply(2, 0x12)));
        ASSERT_TRUE(WaitFor([&] { return window.Rows()[0].status == "应答与请求不符"; }))
            << window.Rows()[0].status;
        EXPECT_EQ(window.Rows()[0].value, "");
        ASSERT_TRUE(line.Send(reply(1, 0x56)));
        ASSERT_TRUE(WaitFor([&] { return window.Rows()[0].value == "22068"; }))
            << window.Rows()[0].status;
        EXPECT_EQ(window.Rows()[0].status, "成功");
        const auto rows = MonitorRows(d);
        // Must be an ASSERT: with fewer than two rows the unsigned size() - 2 below would wrap
        // around.
        ASSERT_GE(rows.size(), 4u);
        EXPECT_EQ(rows[rows.size() - 2][2], "应答与请求不符");
        EXPECT_EQ(rows.back()[2], "22068");
    });
}

// The window against the libmodbus slave: its typed registers, and its line for each write.
class RegisterWindowOnSlave : public ModbusSlaveTest {};

TEST_F(RegisterWindowOnSlave, AMapFileLoadsWithItsBadRowsNamedAndSavesTheSameRows) {
    const std::string map = dir.path() + "/slave.csv";
    testsupport::WriteFile(map,
                           "\xEF\xBB\xBFname,register,type,order,unit\n"
                           "word,0x0200,uint16,,\n"
                           "misspelt,0x0220,flaot32,ABCD,\n"
                           "swapped,0x0212,int32,CDAB,\n"
                           "set point,0x0240,float32,ABCD,kW\n");
    const std::string saved = dir.path() + "/saved.csv";
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, toolDevice));
        d.m_dlgMonitor.Open(&d);
        CRegisterDlg& window = OpenFromMenu(d);
        ASSERT_TRUE(window.LoadMap(map));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_NE(boxes.boxes[0].text.find("line 3:"), std::string::npos) << boxes.boxes[0].text;
        EXPECT_NE(boxes.boxes[0].text.find("flaot32"), std::string::npos);
        // Three of the four data rows remain, and the rows after the bad one move up: "swapped" is
        // index 1.
        ASSERT_EQ(window.Rows().size(), 3u);
        EXPECT_EQ(window.Rows()[1].desc.order, ByteOrder::CDAB);

        Press(window, IDC_REG_POLL);
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << slave->Log();
        Press(window, IDC_REG_POLL);
        // 48879 is 0xBEEF, above 32767, so a signed reading would show a negative number.
        EXPECT_EQ(window.Rows()[0].value, "48879");
        // -123456789 is 0xF8A432EB; in CDAB order the low word 32EB comes first. Read as ABCD it
        // would begin with 0x32 and come out positive.
        EXPECT_EQ(window.Rows()[1].value, "-123456789");
        EXPECT_EQ(window.Rows()[2].value, "0");
        // Nothing went for the bad row's register.
        for (const auto& row : MonitorRows(d))
            EXPECT_EQ(row[2].find("0x0220"), std::string::npos) << row[2];

        ASSERT_TRUE(window.SaveMap(saved));
        std::string error;
        // The saved file is parsed again and its descriptions compared, not its text, so columns
        // left empty in the first map may be written out in full.
        const auto back = ReadRegisterMap(testsupport::ReadFile(saved), &error);
        ASSERT_TRUE(back) << error;
        ASSERT_EQ(back->rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(back->rows[i].desc, window.Rows()[i].desc) << i;
        EXPECT_TRUE(back->problems.empty());
    });
}

TEST_F(RegisterWindowOnSlave, AWriteGoesOnlyAfterAYesThatNamedTheRegisterAndBothValues) {
    const std::string map = dir.path() + "/slave.csv";
    testsupport::WriteFile(map, "name,register,type,unit\nset point,0x0240,float32,kW\n");
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, toolDevice));
        CRegisterDlg& window = OpenFromMenu(d);
        ASSERT_TRUE(window.LoadMap(map));
        Press(window, IDC_REG_POLL);
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << slave->Log();
        Press(window, IDC_REG_POLL);
        ASSERT_EQ(window.Rows()[0].value, "0");

        boxes.answer = IDNO;
        EXPECT_FALSE(window.WriteValue(0, "123.45"));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.Texts()[0], "把 set point (0x0240 float32 ABCD) 从 0 kW 改为 123.45 kW？");
        // Nothing should arrive, so the test lets time pass and then reads the slave's output with
        // a short limit; an empty line means no write was reported.
        Settle(300);
        EXPECT_EQ(slave->ReadLine(std::chrono::milliseconds(200)), "");

        boxes.answer = IDYES;
        EXPECT_TRUE(window.WriteValue(0, "123.45"));
        // 123.45 as a float is 0x42F6E666, which takes two registers: 42F6 goes to 0x0240 and E666
        // to 0x0241.
        EXPECT_EQ(slave->ReadLine(), "wrote 0x0240 2: 42F6 E666 float=123.45");
        // Read back at once.
        ASSERT_TRUE(WaitFor([&] { return window.Rows()[0].value == "123.45"; }))
            << window.Rows()[0].status;
        EXPECT_EQ(window.Rows()[0].status, "成功");
        // One question for each call and nothing more: the accepted write and its read back raise
        // no box.
        EXPECT_EQ(boxes.boxes.size(), 2u);
    });
}

TEST_F(RegisterWindow, TheEnglishWindowHasNoChineseText) {
    // The language has to be set before the next line builds a new dialog, which replaces the one
    // the fixture made in the default language.
    dt::ScopedLanguage english(korvane::dialog::kEnglishLanguage);
    dialog = std::make_unique<CKorvaneDlg>();
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        dt::PressKey(d, dt::Key::Space, /*alt=*/true);
        // OpenFromMenu looks for the Chinese label, so the menu is worked by hand here.
        ASSERT_TRUE(dt::ChoosePopupMenuItem("&Registers..."));
        CRegisterDlg& window = d.m_dlgRegisters;
        ASSERT_TRUE(WaitFor([&] { return window.IsWindowVisible(); }));
        Press(window, IDC_REG_POLL);
        ASSERT_TRUE(WaitFor([&] { return PassDone(window); })) << meter.Log();
        Press(window, IDC_REG_POLL);
        CString caption;
        window.GetWindowText(caption);
        EXPECT_EQ(caption.str(), "Registers");
        std::vector<std::string> texts;
        for (CWnd* control : dt::Controls(window)) {
            CString text;
            control->GetWindowText(text);
            texts.push_back(text.str());
        }
        auto& list = *static_cast<CListCtrl*>(window.GetDlgItem(IDC_REG_LIST));
        for (int c = 0; c < list.GetColumnCount(); ++c) {
            char text[64] = {};
            // GetColumn writes the heading into the zeroed buffer, limited to its 64 bytes;
            // push_back then copies it into a string before the buffer goes out of scope.
            LVCOLUMN column{LVCF_TEXT, 0, 0, text, sizeof text, 0};
            list.GetColumn(c, &column);
            texts.push_back(text);
        }
        for (const auto& row : Cells(window, IDC_REG_LIST, 9))
            texts.insert(texts.end(), row.begin(), row.end());
        for (const auto& row : MonitorRows(d))
            texts.insert(texts.end(), row.begin(), row.end());
        for (const std::string& text : texts)
            EXPECT_FALSE(HasChinese(text)) << text;
        // An empty text would also pass the check above, so these lines make sure that English
        // words really stand in the rows.
        EXPECT_EQ(window.Rows()[5].desc.name, "energy");
        EXPECT_EQ(window.Rows()[5].value, "123.45");
        EXPECT_EQ(window.Rows()[5].status, "OK");
    });
}

}  // namespace
}  // namespace korvane::e2e
