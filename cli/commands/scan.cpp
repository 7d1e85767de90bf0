// scan: the meters on one or more lines and their line settings (cli/scan/scan.h).
#include "cli/scan/scan.h"

#include <algorithm>
#include <chrono>

#include "cli/command_line/options.h"
#include "cli/output/printable.h"

namespace korvane::cli {

namespace {

// No words; each --port a port or a list of them, none named twice.
bool ReadScan(std::span<const std::string_view> words, Invocation& inv, std::string* error) {
    if (!NoWords(words, inv, error))
        return false;
    std::vector<std::string> ports;
    for (const std::string& given : inv.options.ports) {
        for (std::size_t start = 0; start <= given.size();) {
            const std::size_t end = std::min(given.find(',', start), given.size());
            const std::string port = given.substr(start, end - start);
            if (port.empty()) {
                *error = "--port: an empty name in " + Quoted(given);
                return false;
            }
            if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
                *error = "--port: " + Quoted(port) + " is given twice";
                return false;
            }
            ports.push_back(port);
            start = end + 1;
        }
    }
    inv.options.ports = ports;
    if (!ports.empty())
        inv.options.port = ports.front();
    return true;
}

ScanInvocation ScanOf(const Options& o) {
    ScanInvocation scan;
    scan.ports = o.ports;
    scan.json = o.json;
    scan.timestamps = o.timestamps;
    scan.echo = o.echo;
    SweepPlan& plan = scan.plan;
    plan.settings = EverySetting(o.scan_bauds, o.scan_parities);
    scan.fixed = {o.baud, o.parity};
    plan.addresses = o.scan_addresses;
    plan.probe = o.scan_probe;
    // Without the probe the sweep is the exhaustive one of old, whose waits stay whole
    // unless --timeout auto asks otherwise.
    plan.follow = o.timeout_auto || o.scan_probe;
    if (o.timeout_ms)
        plan.limit = std::chrono::milliseconds(*o.timeout_ms);
    plan.all = o.all;
    plan.first = o.scan_first;
    return scan;
}

Result Scan(const Invocation& inv) {
    return RunScan(ScanOf(inv.options));
}

}  // namespace

extern const Subcommand kScanCommand = {
    .name = "scan",
    .synopsis = "scan",
    .summary = "find the meters on a line and their line settings",
    .options = {Opt::Port, Opt::SeveralPorts, Opt::Bauds, Opt::Parities, Opt::Addresses, Opt::All,
                Opt::First, Opt::NoProbe, Opt::Timeout, Opt::TimeoutAuto, Opt::Echo,
                Opt::Timestamps, Opt::Json},
    .read = ReadScan,
    .run = Scan,
};

}  // namespace korvane::cli
