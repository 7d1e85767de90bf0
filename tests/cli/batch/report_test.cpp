// The report file: its header, what a run takes from an earlier one, a line cut short by a
// crash or a full disk, and the lock that keeps two runs apart.
#include "cli/batch/report.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/csv.h"
#include "tests/common/file_text.h"
#include "tests/common/temp_dir.h"

namespace korvane::batchtest {
namespace {

using cli::BatchReport;
using cli::RowResult;
using Cells = std::vector<std::string>;
using testsupport::ReadFile;

const Cells kPlanHeader = {"port", "address", "note"};
const std::string kReportHeader = "port,address,note,line,status,written,energy,detail,finished\n";

void AppendFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Every record of the file, each checked to have every column.
std::vector<Cells> WholeRecords(const std::string& path) {
    const auto records = testsupport::ParseCsv(ReadFile(path));
    for (const Cells& record : records)
        EXPECT_EQ(record.size(), kPlanHeader.size() + std::size(cli::kReportColumns))
            << ReadFile(path);
    return records;
}

bool Append(BatchReport& report, std::size_t line, const Cells& cells, const std::string& status) {
    std::string error;
    const bool ok = report.Append(line, cells, RowResult{status, "number", "1.5", ""}, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

class BatchReportTest : public ::testing::Test {
protected:
    bool Open(BatchReport& report, std::string* error = nullptr) {
        std::string ignored;
        return report.Open(m_path, kPlanHeader, error ? error : &ignored);
    }

    testsupport::TempDir m_dir;
    const std::string m_path = m_dir.path() + "/report.csv";
};

TEST_F(BatchReportTest, ANewReportHasItsHeaderAndEachRowTheResultsColumns) {
    BatchReport report;
    ASSERT_TRUE(Open(report));
    EXPECT_FALSE(report.Resumes());
    EXPECT_EQ(ReadFile(m_path), kReportHeader);
    ASSERT_TRUE(Append(report, 2, {"l/bp", "1", "cab, left"}, "ok"));
    const auto records = WholeRecords(m_path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Cells(records[1].begin(), records[1].end() - 1),
              (Cells{"l/bp", "1", "cab, left", "2", "ok", "number", "1.5", ""}));
    EXPECT_EQ(records[1].back().size(), std::string("2027-01-03T12:00:00Z").size());
}

// Only rows reported ok count as done, by all their plan cells.
TEST_F(BatchReportTest, AResumedRunKnowsTheRowsDoneBefore) {
    {
        BatchReport first;
        ASSERT_TRUE(Open(first));
        Append(first, 2, {"l/bp", "1", "a"}, "ok");
        Append(first, 3, {"l/bp", "2", "two\nlines"}, "ok");
        std::size_t line = 4;
        for (const std::string status : {"failed", "bad-row", "interrupted"})
            Append(first, line++, {"l/bp", "3", status}, status);
    }
    BatchReport again;
    ASSERT_TRUE(Open(again));
    EXPECT_TRUE(again.Resumes());
    EXPECT_FALSE(again.DroppedTornLine());
    EXPECT_TRUE(again.Done({"l/bp", "1", "a"}));
    EXPECT_TRUE(again.Done({"l/bp", "2", "two\nlines"}));
    for (const std::string status : {"failed", "bad-row", "interrupted"})
        EXPECT_FALSE(again.Done({"l/bp", "3", status})) << status;
    EXPECT_FALSE(again.Done({"l/bp", "1", "other note"}));
}

// A run killed before its first row leaves the header alone; the next run still treats
// the line as one an earlier run may have left a reply on.
TEST_F(BatchReportTest, AReportHoldingOnlyItsHeaderIsAResume) {
    {
        BatchReport first;
        ASSERT_TRUE(Open(first));
    }
    BatchReport again;
    ASSERT_TRUE(Open(again));
    EXPECT_TRUE(again.Resumes());
}

TEST_F(BatchReportTest, ALineCutShortIsTakenOffSoTheReportReadsWhole) {
    struct Case {
        const char* what;
        std::string torn;
        bool header_only = false;  // the header itself cut short, no row yet
    };
    for (const Case& c : std::vector<Case>{
             {"plain", "l/bp,9,x,7,ok,num"},
             {"in a quoted line break", "l/bp,9,\"first\nsec"},
             {"after a quoted line break", "l/bp,9,\"first\nsecond\",7,o"},
             {"a header cut short", "", true},
         }) {
        std::filesystem::remove(m_path);
        if (c.header_only) {
            AppendFile(m_path, "port,address,no");
        } else {
            BatchReport first;
            ASSERT_TRUE(Open(first));
            Append(first, 2, {"l/bp", "1", "a \"quoted\"\nnote"}, "ok");
        }
        AppendFile(m_path, c.torn);
        BatchReport again;
        std::string error;
        ASSERT_TRUE(Open(again, &error)) << c.what << ": " << error;
        EXPECT_TRUE(again.DroppedTornLine()) << c.what;
        EXPECT_EQ(again.Done({"l/bp", "1", "a \"quoted\"\nnote"}), !c.header_only) << c.what;
        Append(again, 10, {"l/bp", "9", "first\nsecond"}, "ok");
        const auto records = WholeRecords(m_path);
        ASSERT_EQ(records.size(), c.header_only ? 2u : 3u) << c.what << "\n" << ReadFile(m_path);
        EXPECT_EQ(records.back()[3], "10") << c.what;
    }
}

// A write that fails part-way (here the file size limit, as a full disk would) takes off
// what it wrote, so the report stays whole and the next run appends to whole rows.
TEST_F(BatchReportTest, AFailedWriteLeavesNoLineCutShort) {
    {
        BatchReport first;
        ASSERT_TRUE(Open(first));
        Append(first, 2, {"l/bp", "1", "a"}, "ok");
    }
    const std::string before = ReadFile(m_path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size() + 20, before.size() + 20};
        BatchReport report;
        std::string error;
        const bool opened = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && Open(report, &error);
        const bool written = opened && report.Append(3, {"l/bp", "2", std::string(100, 'x')},
                                                     RowResult{"ok", "", "", ""}, &error);
        ::_exit(opened && !written && error.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(m_path);
    EXPECT_EQ(ReadFile(m_path), before);

    BatchReport again;
    ASSERT_TRUE(Open(again));
    EXPECT_FALSE(again.DroppedTornLine());
    Append(again, 3, {"l/bp", "2", "b"}, "ok");
    EXPECT_EQ(WholeRecords(m_path).size(), 3u);
}

// Rows from many ports' threads at once: each is in the file, whole and once, by the time
// its Append returns; under a size limit that takes some, those told written are there
// and the rest are not, and the file still reads whole.
TEST_F(BatchReportTest, RowsAppendedAtOnceAreEachThereWhenTheirAppendReturns) {
    constexpr int kThreads = 16;
    constexpr int kRows = 8;
    const auto note = [](int t, int r) {
        return "t" + std::to_string(t) + "r" + std::to_string(r);
    };
    // Each thread's outcome per row: 'w' written and found in the file, 'm' written and
    // missing, 'f' told not written.
    const auto append_from_threads = [&](BatchReport& report) {
        std::vector<std::string> outcomes(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRows; ++r) {
                    std::string error;
                    const bool written = report.Append(
                        static_cast<std::size_t>(t * kRows + r + 2),
                        {"l/bp", std::to_string(t), note(t, r) + std::string(40, 'x')},
                        RowResult{"ok", "", "", ""}, &error);
                    outcomes[t] += !written                                                 ? 'f'
                                   : ReadFile(m_path).find(note(t, r)) != std::string::npos ? 'w'
                                                                                            : 'm';
                }
            });
        for (auto& thread : threads)
            thread.join();
        return outcomes;
    };
    // The notes of the file's rows, each checked to be there once.
    const auto notes_in_file = [&] {
        std::set<std::string> notes;
        const std::vector<Cells> records = WholeRecords(m_path);
        for (std::size_t i = 1; i < records.size(); ++i)
            EXPECT_TRUE(notes.insert(records[i][2].substr(0, records[i][2].find('x'))).second)
                << records[i][2];
        return notes;
    };
    {
        BatchReport report;
        ASSERT_TRUE(Open(report));
        for (const std::string& outcome : append_from_threads(report))
            EXPECT_EQ(outcome, std::string(kRows, 'w'));
        EXPECT_EQ(notes_in_file().size(), std::size_t{kThreads * kRows});
    }

    std::filesystem::remove(m_path);
    const std::string results = m_dir.path() + "/outcomes";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        BatchReport report;
        // Room for the header and about a third of the rows.
        const rlimit limit{4096, 4096};
        if (!Open(report) || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(1);
        std::string text;
        for (const std::string& outcome : append_from_threads(report))
            text += outcome + "\n";
        std::ofstream(results) << text;
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::set<std::string> notes = notes_in_file();
    std::istringstream outcomes(ReadFile(results));
    std::string outcome;
    std::size_t written = 0;
    for (int t = 0; std::getline(outcomes, outcome); ++t) {
        ASSERT_EQ(outcome.size(), std::size_t{kRows});
        for (int r = 0; r < kRows; ++r) {
            EXPECT_NE(outcome[r], 'm') << note(t, r) << " was told written and is missing";
            EXPECT_EQ(notes.contains(note(t, r)), outcome[r] == 'w') << note(t, r);
            written += outcome[r] == 'w';
        }
    }
    EXPECT_EQ(written, notes.size());
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, std::size_t{kThreads * kRows});
}

TEST_F(BatchReportTest, ReportsThatCannotBeUsedAreRefused) {
    {
        BatchReport first;
        ASSERT_TRUE(Open(first));
        // Held open: another run has it.
        BatchReport second;
        std::string error;
        EXPECT_FALSE(Open(second, &error));
        EXPECT_EQ(error, "report " + m_path + " is in use by another batch run");
    }
    std::string error;
    {
        BatchReport other;
        EXPECT_FALSE(other.Open(m_path, {"port", "address"}, &error));
        EXPECT_NE(error.find("was written for a plan with other columns"), std::string::npos)
            << error;
        EXPECT_EQ(ReadFile(m_path), kReportHeader);
    }
    // A file that is no report, even one whose last line has no end, is left as it was.
    for (const std::string& text : {std::string("notes\nfirst line\nno end"), std::string("no end"),
                                    kReportHeader + "half a ro"}) {
        testsupport::WriteFile(m_path, text);
        BatchReport wrong;
        EXPECT_FALSE(wrong.Open(m_path, {"port", "other"}, &error)) << text;
        EXPECT_NE(error.find("other columns"), std::string::npos) << error;
        EXPECT_EQ(ReadFile(m_path), text);
    }
    testsupport::WriteFile(m_path, kReportHeader);

    // A path is quoted printably: a control character in it reaches no terminal.
    BatchReport nowhere;
    EXPECT_FALSE(nowhere.Open(m_path + ".d/\x1b[2Jx.csv", kPlanHeader, &error));
    EXPECT_EQ(error, "report " + m_path + ".d/\\x1b[2Jx.csv: No such file or directory");
}

}  // namespace
}  // namespace korvane::batchtest
