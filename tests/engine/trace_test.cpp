// The trace switch: KORVANE_TRACE=1 makes the layer and the engine report failed calls,
// devices that go away and notifications on stderr, one line each; without it they are
// silent. The switch is read once per process, so the test runs a probe program.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/child_process.h"

namespace {

using korvane::testsupport::ChildProcess;
using korvane::testsupport::Finished;

// Runs the probe to its end with KORVANE_TRACE set to trace, or unset.
Finished RunProbe(const std::optional<std::string>& trace) {
    return ChildProcess({KORVANE_TRACE_PROBE}, {{"KORVANE_TRACE", trace}}).Finish();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Trace, OnReportsFailedCallsGoneDevicesAndNotificationsOneLineEach) {
    const Finished run = RunProbe("1");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char* expected : {
             "CreateFileA failed: error 2 ERROR_FILE_NOT_FOUND",
             "notification 1642 port 0 lParam 0 (posted)",
             "notification 1643 port 0 lParam 1 (posted)",  // CTS on
             "device /dev/pts/",
             "ReadFile failed: error 22 ERROR_BAD_COMMAND",
         }) {
        EXPECT_NE(run.err.find(expected), std::string::npos) << "no line with: " << expected;
    }
    for (const std::string& line : Lines(run.err))
        EXPECT_EQ(line.rfind("korvane-trace ", 0), 0u) << line;
}

TEST(Trace, OffByDefaultAndForOtherValues) {
    const std::optional<std::string> values[] = {std::nullopt, "0", "yes"};
    for (const auto& trace : values) {
        SCOPED_TRACE(trace.value_or("unset"));
        const Finished run = RunProbe(trace);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
