// batch: a commissioning plan carried out over its ports (cli/batch.h).
#include "cli/batch/batch.h"
#include "cli/command_line/options.h"
#include "meter/printable.h"

namespace korvane::cli {

using meter::Quoted;

namespace {

bool ReadBatch(std::span<const std::string_view> args, Invocation& inv, std::string* error) {
    const auto fail = [&](std::string reason) {
        *error = std::move(reason);
        return false;
    };
    if (args.empty())
        return fail("batch needs a plan file: batch PLAN.csv --report REPORT.csv");
    if (args.size() > 1)
        return fail("batch takes one plan file, not also " + Quoted(args[1]));
    if (inv.options.report.empty())
        return fail("batch needs --report FILE, where each finished row is written");
    if (!inv.options.port.empty())
        return fail("batch takes its ports from the plan; leave out --port");
    inv.plan = args[0];
    return true;
}

}  // namespace

extern const Subcommand kBatchCommand = {
    .name = "batch",
    .synopsis = "batch PLAN.csv --report REPORT.csv",
    .summary = "commission the meters a plan lists",
    .options = {Opt::Baud, Opt::Parity, Opt::Timeout, Opt::Echo, Opt::Report},
    .needs_port = false,
    .read = ReadBatch,
    .run = RunBatch,
};

}  // namespace korvane::cli
