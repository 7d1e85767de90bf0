// The traffic monitor's log: the row cap with its dropped-rows row, the texts of the
// cells, and the CSV form, written and read back.
#include "ui/traffic_log.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/csv.h"
#include "tests/common/temp_dir.h"

namespace korvane::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using korvane::testsupport::ParseCsv;

// 2026-03-01 06:05:09.042 UTC.
constexpr system_clock::time_point kMorning{sys_days{2026y / March / 1} + 6h + 5min + 9s + 42ms};

// Runs the test in a given time zone (POSIX TZ: "CST-8" is eight hours east of UTC).
class InZone {
public:
    // TZ belongs to the whole process, so the zone holds for as long as the object lives. tzset
    // makes the C library read the variable again.
    explicit InZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs on an early return from a failed ASSERT too, so no later test inherits the zone. An
    // empty m_old is taken to mean that TZ was not set.
    ~InZone() {
        if (m_old.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", m_old.c_str(), 1);
        ::tzset();
    }

private:
    std::string m_old;
};

// The data byte keeps n modulo 256 (300 becomes 44), so the tests tell rows apart by the text,
// which holds n in full. The time is n milliseconds after kMorning, so higher numbers are later.
TrafficRow Numbered(int n) {
    return {kMorning + milliseconds(n),
            TrafficDirection::Received,
            {static_cast<std::uint8_t>(n)},
            "row " + std::to_string(n)};
}

// Goes through size() and CellText, so the dropped-rows row, when there is one, comes out as the
// first text.
std::vector<std::string> Meanings(const TrafficLog& log) {
    std::vector<std::string> meanings;
    for (std::size_t i = 0; i < log.size(); ++i)
        meanings.push_back(log.CellText(i, TrafficColumn::Meaning));
    return meanings;
}

TEST(TrafficLog, KeepsAtMostTheCapRowsAndSaysHowManyWent) {
    struct Case {
        std::size_t cap;
        int added;
        std::vector<std::string> shown;
        std::size_t dropped;
    };
    // Cap 4 with a fifth row: one place goes to the dropped-rows row, so three real rows stay (3,
    // 4, 5) and 5 - 3 = 2 are counted as dropped. With nine rows it is 9 - 3 = 6.
    const Case cases[] = {
        {4, 4, {"row 1", "row 2", "row 3", "row 4"}, 0},
        // The first drop makes room for the dropped-rows row too.
        {4, 5, {"已丢弃较早的 2 行", "row 3", "row 4", "row 5"}, 2},
        {4, 9, {"已丢弃较早的 6 行", "row 7", "row 8", "row 9"}, 6},
        {2, 3, {"已丢弃较早的 2 行", "row 3"}, 2},
        // A cap too small for a real row beside the dropped-rows row is raised.
        {0, 3, {"已丢弃较早的 2 行", "row 3"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", " << c.added << " rows");
        TrafficLog log(c.cap);
        // Numbering starts at 1, so the dropped count equals the number of the last row that went.
        for (int n = 1; n <= c.added; ++n)
            log.Add(Numbered(n));
        EXPECT_EQ(Meanings(log), c.shown);
        EXPECT_EQ(log.dropped(), c.dropped);
    }
}

TEST(TrafficLog, TheDefaultCapIsOneHundredThousandRows) {
    TrafficLog log;
    EXPECT_EQ(log.cap(), 100000u);
    // Exactly the cap: nothing is dropped yet and row 1 is still first.
    for (int n = 1; n <= 100000; ++n)
        log.Add(Numbered(n));
    EXPECT_EQ(log.size(), 100000u);
    EXPECT_EQ(log.dropped(), 0u);
    EXPECT_EQ(log.CellText(0, TrafficColumn::Meaning), "row 1");

    // Ten rows over the cap: 99,999 real rows fit beside the dropped-rows row, so 100,010 - 99,999
    // = 11 have gone and row 12 is the oldest left.
    for (int n = 100001; n <= 100010; ++n)
        log.Add(Numbered(n));
    EXPECT_EQ(log.size(), 100000u);
    EXPECT_EQ(log.CellText(0, TrafficColumn::Meaning), "已丢弃较早的 11 行");
    EXPECT_EQ(log.CellText(1, TrafficColumn::Meaning), "row 12");
    EXPECT_EQ(log.CellText(99999, TrafficColumn::Meaning), "row 100010");

    // Clearing forgets the dropped count as well; otherwise the row added next would stand below a
    // dropped-rows row.
    log.Clear();
    EXPECT_TRUE(log.empty());
    log.Add(Numbered(1));
    EXPECT_EQ(Meanings(log), std::vector<std::string>{"row 1"});
}

TEST(TrafficLog, CellsShowLocalTimeDirectionHexAndMeaning) {
    // Must outlive the CellText calls below, which turn the stored UTC times into local ones:
    // 06:05 UTC reads 14:05 here.
    InZone zone("CST-8");
    TrafficLog log;
    log.Add({kMorning,
             TrafficDirection::Sent,
             {0x01, 0x04, 0x01, 0x00, 0x00, 0x02, 0x70, 0x37},
             "读电量 表号 1"});
    // 09.042 s plus 1.010 s carries into the next second, 10.052. A note has neither direction nor
    // data, so both cells are empty.
    log.Add({kMorning + 1010ms, TrafficDirection::Note, {}, "无应答"});
    log.Add({kMorning + 1h, TrafficDirection::Received, {0xAB}, "长度不足"});
    const std::vector<std::vector<std::string>> expected = {
        {"14:05:09.042", "发送", "01 04 01 00 00 02 70 37", "读电量 表号 1"},
        {"14:05:10.052", "", "", "无应答"},
        {"15:05:09.042", "接收", "AB", "长度不足"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t c = 0; c < kTrafficColumns; ++c)
            EXPECT_EQ(log.CellText(i, static_cast<TrafficColumn>(c)), expected[i][c]) << i << c;
    }
    // Index 3 is one past the last row: the answer is an empty text, not a failure.
    EXPECT_EQ(log.CellText(3, TrafficColumn::Meaning), "");
}

TEST(TrafficLog, IsoTimeCarriesTheZoneOffset) {
    struct Case {
        const char* zone;
        const char* text;
    };
    // POSIX zone strings count hours west of UTC as positive, the reverse of the ISO offset:
    // "IST-5:30" gives +05:30. For "XST+9:45", 06:05 less 9:45 is 20:20 on the day before, the
    // last of February.
    const Case cases[] = {
        {"UTC0", "2026-03-01T06:05:09.042+00:00"},
        {"CST-8", "2026-03-01T14:05:09.042+08:00"},
        {"IST-5:30", "2026-03-01T11:35:09.042+05:30"},
        // West of UTC the date goes back a day.
        {"XST+9:45", "2026-02-28T20:20:09.042-09:45"},
    };
    for (const Case& c : cases) {
        InZone zone(c.zone);
        EXPECT_EQ(IsoTimeText(kMorning), c.text) << c.zone;
    }
}

TEST(TrafficLog, FileStampIsTheLocalDateAndSecond) {
    InZone west("XST+9:45");
    EXPECT_EQ(korvane::meter::StampText(kMorning), "20260228-202009");
    // Nested inside west: the destructors run in reverse order, so east puts back west's zone and
    // west then puts back the one from before the test.
    InZone east("CST-8");
    EXPECT_EQ(korvane::meter::StampText(kMorning), "20260301-140509");
}

TEST(TrafficLog, CsvHasAHeaderOneCrlfLinePerRowAndQuotesWhatNeedsIt) {
    InZone zone("CST-8");
    // Cap 3 with four rows drops the first two, the row with quotes among them; that is why
    // quoting is checked in a log of its own below.
    TrafficLog log(3);
    log.Add(Numbered(1));
    log.Add({kMorning, TrafficDirection::Sent, {0x01, 0x2C}, "a, \"b\"\nc"});
    log.Add({kMorning, TrafficDirection::Received, {}, "成功"});
    log.Add({kMorning + 2s, TrafficDirection::Received, {0x05}, "123.45"});
    std::ostringstream out;
    log.WriteCsv(out);
    // The dropped-rows line has the time .042, not the .043 of Numbered(1), the first row that
    // went. Its direction and data stay empty, but their commas remain, so every line has four
    // fields.
    EXPECT_EQ(out.str(),
              "\xEF\xBB\xBF时间,方向,数据,含义\r\n"
              "2026-03-01T14:05:09.042+08:00,,,已丢弃较早的 2 行\r\n"
              "2026-03-01T14:05:09.042+08:00,接收,,成功\r\n"
              "2026-03-01T14:05:11.042+08:00,接收,05,123.45\r\n");

    TrafficLog quoting;
    quoting.Add({kMorning, TrafficDirection::Sent, {0x01, 0x2C}, "a, \"b\"\nc"});
    // The field is quoted as a whole and each quote inside it is doubled. The line feed within it
    // stays a bare \n; CRLF stands only at the end of the record.
    EXPECT_EQ(quoting.CsvLine(0),
              "2026-03-01T14:05:09.042+08:00,发送,01 2C,\"a, \"\"b\"\"\nc\"\r\n");
}

// Binary mode keeps the byte order mark and the CRLFs as they are on disk. A file that cannot be
// opened reads as an empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using korvane::testsupport::TempDir;

// Lists one level, with links by their own names. The order is whatever the directory gives, so a
// caller that expects several names must sort them. A working file left behind by a save would
// show up here.
std::vector<std::string> Entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(TrafficLogSave, SavedFileReadsBackAsTheRowsShown) {
    InZone zone("CST-8");
    TempDir dir;
    TrafficLog log;
    log.Add({kMorning, TrafficDirection::Sent, {0x01, 0x03}, "读表号 广播"});
    log.Add({kMorning + 5ms, TrafficDirection::Received, {0xFF}, "x,\"y\""});
    const std::string path = dir.path() + "/traffic.csv";
    // The target exists already, so the save has to replace the old text, not add to it.
    std::ofstream(path) << "an older file";

    ASSERT_EQ(SaveTrafficCsv(log, path), std::nullopt);
    const std::string text = ReadFile(path);
    EXPECT_TRUE(text.starts_with(kCsvByteOrderMark));
    const auto rows = ParseCsv(text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"时间", "方向", "数据", "含义"}));
    for (std::size_t i = 0; i < log.size(); ++i) {
        // The file holds the full ISO time where the cell shows only the time of day, so column 0
        // is compared with IsoTimeText and the cell loop starts at 1. Row i is at i + 1, after the
        // header.
        EXPECT_EQ(rows[i + 1][0], IsoTimeText(log.Row(i).time));
        for (std::size_t c = 1; c < kTrafficColumns; ++c)
            EXPECT_EQ(rows[i + 1][c], log.CellText(i, static_cast<TrafficColumn>(c)));
    }
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"traffic.csv"});
}

TEST(TrafficLogSave, AFailedSaveSaysWhyAndLeavesTheLogAndAnyOlderFile) {
    TempDir dir;
    TrafficLog log;
    log.Add(Numbered(1));
    fs::create_directory(dir.path() + "/folder");
    // With a file inside, the folder shows whether a refused save touched its contents.
    std::ofstream(dir.path() + "/folder/inside") << "kept";
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {dir.path() + "/missing/traffic.csv", "文件夹不存在"},
        {dir.path() + "/folder", "目标是文件夹"},
        {"", "没有文件名"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SaveTrafficCsv(log, c.path), std::optional<std::string>(c.reason));
    }
    EXPECT_EQ(ReadFile(dir.path() + "/folder/inside"), "kept");
    // The missing folder was not created either, and no working file stays beside the target.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"folder"});
    EXPECT_EQ(Meanings(log), std::vector<std::string>{"row 1"});
}

// lstat describes a symbolic link itself, not its target, which the S_ISLNK check below needs. On
// failure the test is marked failed and a zeroed record is returned.
struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A save replaces the file by a new one: whoever holds the old file (a hard link, an open
// reader) keeps reading what was there, and never sees a half-written file.
TEST(TrafficLogSave, ReplacesTheFileByANewOneThatKeepsItsMode) {
    TempDir dir;
    TrafficLog log;
    log.Add(Numbered(1));
    const std::string path = dir.path() + "/traffic.csv";
    const std::string held = dir.path() + "/held";
    std::ofstream(path) << "older";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The second name keeps the old inode in use after the save, so its number cannot be given to
    // the new file and comparing st_ino is meaningful.
    ASSERT_EQ(::link(path.c_str(), held.c_str()), 0);
    const ino_t before = StatOf(path).st_ino;

    ASSERT_EQ(SaveTrafficCsv(log, path), std::nullopt);
    EXPECT_EQ(ReadFile(held), "older");
    EXPECT_NE(StatOf(path).st_ino, before);
    // 07777 cuts off the file type and leaves the permission, set-id and sticky bits.
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
    // The header and the one row.
    EXPECT_EQ(ParseCsv(ReadFile(path)).size(), 2u);

    // A new file gets the mode the umask gives.
    const mode_t mask = ::umask(027);
    const std::string fresh = dir.path() + "/fresh.csv";
    // The result is kept and checked after the umask is put back: the umask is process-wide, and a
    // failing ASSERT here would return with 027 still in force.
    const auto saved = SaveTrafficCsv(log, fresh);
    ::umask(mask);
    ASSERT_EQ(saved, std::nullopt);
    // 0666 without the bits of 027 is 0640.
    EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0640u);
}

TEST(TrafficLogSave, ThroughASymbolicLinkWritesTheFileItNames) {
    TempDir dir;
    TrafficLog log;
    log.Add(Numbered(1));
    fs::create_directory(dir.path() + "/logs");
    std::ofstream(dir.path() + "/logs/today.csv") << "older";
    struct Case {
        const char* link;
        const char* target;   // as the link holds it
        const char* written;  // relative to the folder
    };
    // The order matters: "chained" points at the link "relative" that the case before it made.
    // "to-nothing-yet" names a file that does not exist until the save creates it.
    const Case cases[] = {
        {"relative", "logs/today.csv", "logs/today.csv"},
        {"chained", "relative", "logs/today.csv"},
        {"to-nothing-yet", "logs/new.csv", "logs/new.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = dir.path() + "/" + c.link;
        fs::create_symlink(c.target, link);
        ASSERT_EQ(SaveTrafficCsv(log, link), std::nullopt);
        // The links must survive: a save that renamed its new file over the link would leave a
        // regular file here and the real target unchanged.
        EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
        EXPECT_EQ(fs::read_symlink(link), c.target);
        EXPECT_EQ(ParseCsv(ReadFile(dir.path() + "/" + c.written)).size(), 2u);
    }
    // A link to itself cannot be followed: a reason, and nothing written.
    const std::string loop = dir.path() + "/loop";
    // The link's text is relative to its own folder, so it names itself.
    fs::create_symlink("loop", loop);
    EXPECT_EQ(SaveTrafficCsv(log, loop), std::optional<std::string>("符号链接过多或成环"));
    std::vector<std::string> names = Entries(dir);
    // Directory order is unspecified; sorting makes the comparison below stable.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"chained", "logs", "loop", "relative", "to-nothing-yet"}));
}

TEST(TrafficLogSave, ANameAsLongAsTheFileSystemAllowsSaves) {
    TempDir dir;
    TrafficLog log;
    log.Add(Numbered(1));
    // The limit is in bytes. pathconf gives -1 when there is none to report, so the check below
    // also guards the subtraction and the cast to an unsigned size.
    const long longest = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 4);
    const std::string name = std::string(static_cast<std::size_t>(longest) - 4, 'n') + ".csv";
    // The name already fills the limit, so a working file named by adding a suffix to it could not
    // be created in this folder.
    ASSERT_EQ(SaveTrafficCsv(log, dir.path() + "/" + name), std::nullopt);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{name});
    // One byte more is the system's refusal, with the reason.
    EXPECT_EQ(SaveTrafficCsv(log, dir.path() + "/n" + name),
              std::optional<std::string>("文件名太长"));
    EXPECT_EQ(Entries(dir), std::vector<std::string>{name});
}

// The window's language gives the log its words: columns, directions, the dropped-rows
// row, the CSV header and why a save failed.
TEST(TrafficLog, SpeaksInTheWordsItIsGiven) {
    const TrafficLogWords words{
        .columns = {"T", "D", "B", "M"},
        .sent = "TX",
        .received = "RX",
        .dropped = "%1 gone",
        .no_file_name = "no name",
        .no_folder = "no folder",
        .other_error = "err %1",
    };
    // Cap 2 with three rows leaves the dropped-rows row and "c", so %1 becomes 2 and index 1 is
    // the sent row.
    TrafficLog log(2, words);
    log.Add({kMorning, TrafficDirection::Sent, {0x01}, "a"});
    log.Add({kMorning, TrafficDirection::Received, {0x02}, "b"});
    log.Add({kMorning, TrafficDirection::Sent, {0x03}, "c"});
    EXPECT_EQ(log.CellText(0, TrafficColumn::Meaning), "2 gone");
    EXPECT_EQ(log.CellText(1, TrafficColumn::Direction), "TX");
    EXPECT_EQ(log.CsvHeader(), "T,D,B,M\r\n");
    TempDir dir;
    EXPECT_EQ(SaveTrafficCsv(log, ""), std::optional<std::string>("no name"));
    EXPECT_EQ(SaveTrafficCsv(log, dir.path() + "/missing/x.csv"),
              std::optional<std::string>("no folder"));
}

}  // namespace
}  // namespace korvane::ui
