// A standard Modbus master reads and writes the simulated meter's float registers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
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
// Values to write follow the device.
std::string Mbpoll(const std::string& mbpoll, const std::string& device, const std::string& args,
                   const std::string& values = "") {
    const std::string command = mbpoll + " -m rtu -a 1 -b 9600 -P none -B -0 -1 -o 2 " + args +
                                " " + device + " " + values + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// The value mbpoll printed for a reference, as "[10]: \t7".
std::string PolledValue(const std::string& output, int reference) {
    std::smatch match;
    const std::regex line("\\[" + std::to_string(reference) + "\\]:\\s*(\\S+)");
    return std::regex_search(output, match, line) ? match[1].str() : "(none in: " + output + ")";
}

TEST(MeterSimInterop, StandardMasterReadsAndWritesFloats) {
    const std::string mbpoll = FindProgram("mbpoll");
    if (mbpoll.empty())
        GTEST_SKIP() << "mbpoll is not installed (scripts/install-deps.sh)";
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});

    const std::pair<std::string, std::string> reads[] = {
        {"-t 4:float -r 0", "9600"}, {"-t 4:float -r 2", "2"},        {"-t 4:float -r 8", "1"},
        {"-t 4:float -r 10", "3"},   {"-t 3:float -r 256", "123.45"},
    };
    for (const auto& [args, value] : reads) {
        const int reference = std::stoi(args.substr(args.rfind(' ') + 1));
        ASSERT_EQ(PolledValue(Mbpoll(mbpoll, sim.slave_path, args), reference), value)
            << args << "\n"
            << sim.process.Log();
    }

    const std::string written = Mbpoll(mbpoll, sim.slave_path, "-t 4:float -r 10", "-- 7.5");
    EXPECT_NE(written.find("Written 1 references"), std::string::npos) << written;
    EXPECT_EQ(PolledValue(Mbpoll(mbpoll, sim.slave_path, "-t 4:float -r 10"), 10), "7.5");
    // A register the meter does not have is refused with a Modbus exception.
    const std::string refused = Mbpoll(mbpoll, sim.slave_path, "-t 4:float -r 4");
    EXPECT_EQ(refused.find("[4]:"), std::string::npos) << refused;
    EXPECT_NE(sim.process.Log().find("exception 2"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
