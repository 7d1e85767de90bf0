// A standard Modbus master reads and writes the simulated meter's float registers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tools/sim_process.h"

namespace korvane::testing {
namespace {

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// Runs mbpoll once (-1) with 0-based references (-0) and big-endian word order (-B),
// which is the meter's layout: most significant byte first in the lower register.
// Values to write follow the device. What it printed, stdout then stderr.
std::string Mbpoll(const std::string& mbpoll, const std::string& device,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& values = {}) {
    std::vector<std::string> argv = {mbpoll, "-m",   "rtu", "-a", "1",  "-b", "9600",
                                     "-P",   "none", "-B",  "-0", "-1", "-o", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(device);
    argv.insert(argv.end(), values.begin(), values.end());
    const Finished run = ChildProcess(argv).Finish();
    return run.out + run.err;
}

// The value mbpoll printed for a reference, as "[10]: \t7".
std::string PolledValue(const std::string& output, int reference) {
    const std::string tag = std::string("[").append(std::to_string(reference)).append("]:");
    const auto at = output.find(tag);
    if (at == std::string::npos)
        return "(none in: " + output + ")";
    std::istringstream rest(output.substr(at + tag.size()));
    std::string value;
    rest >> value;
    return value;
}

TEST(MeterSimInterop, StandardMasterReadsAndWritesFloats) {
    const std::string mbpoll = FindProgram("mbpoll");
    if (mbpoll.empty())
        GTEST_SKIP() << "mbpoll is not installed (scripts/install-deps.sh --test)";
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});

    // Holding (4) or input (3) registers as floats, from a reference.
    const auto floats = [](const char* table, int reference) {
        return std::vector<std::string>{"-t", std::string(table) + ":float", "-r",
                                        std::to_string(reference)};
    };
    const std::tuple<const char*, int, std::string> reads[] = {
        {"4", 0, "9600"}, {"4", 2, "2"}, {"4", 8, "1"}, {"4", 10, "3"}, {"3", 256, "123.45"},
    };
    for (const auto& [table, reference, value] : reads) {
        ASSERT_EQ(PolledValue(Mbpoll(mbpoll, sim.slave_path, floats(table, reference)), reference),
                  value)
            << table << ":" << reference << "\n"
            << sim.process.Log();
    }

    const std::string written = Mbpoll(mbpoll, sim.slave_path, floats("4", 10), {"--", "7.5"});
    EXPECT_NE(written.find("Written 1 references"), std::string::npos) << written;
    EXPECT_EQ(PolledValue(Mbpoll(mbpoll, sim.slave_path, floats("4", 10)), 10), "7.5");
    // A register the meter does not have is refused with a Modbus exception.
    const std::string refused = Mbpoll(mbpoll, sim.slave_path, floats("4", 4));
    EXPECT_EQ(refused.find("[4]:"), std::string::npos) << refused;
    EXPECT_NE(sim.process.Log().find("exception 2"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
