// ports: each port as the dialog lists it, with what sysfs tells of its adapter, then the
// stable names of /dev/serial/by-id with the ports they lead to.
#include <unistd.h>

#include "cli/commands/command_run.h"
#include "cli/output/json_line.h"
#include "meter/printable.h"
#include "platform/comm/port_list.h"

namespace korvane::cli {

using meter::Printable;

namespace {

Result ListPorts(const Invocation& inv) {
    const bool json = inv.options.json;
    Output out(STDOUT_FILENO);
    const auto finish = [&](Result result) {
        if (!out.failed())
            return result;
        Complain("the output could not be written: " + out.FailureText());
        return Result::Failed;
    };
    const platform::PortList list = platform::ListPorts();
    if (!list.directory_refused.empty())
        Complain("virtual ports left out: " + Printable(list.directory_refused));
    for (const std::string& refused : list.network_ports_refused)
        Complain(Printable(refused));
    if (!list.readable) {
        Complain("the port list cannot be read (neither the port directory nor /sys/class/tty)");
        return Result::Failed;
    }
    for (const platform::PortEntry& port : list.ports) {
        const bool virtual_port = port.kind == platform::PortKind::kVirtual;
        const bool network_port = port.kind == platform::PortKind::kNetwork;
        std::string line;
        if (json) {
            line = JsonLine()
                       .Add("time", TimeStamp())
                       .Add("name", port.name)
                       .Add("path", port.path)
                       .Add("kind", virtual_port   ? "virtual"
                                    : network_port ? "network"
                                                   : "hardware")
                       .Add("maker", port.adapter.maker)
                       .Add("product", port.adapter.product)
                       .Add("serial", port.adapter.serial)
                       .Text();
        } else {
            line = port.name;
            for (const std::string* text :
                 {&port.adapter.maker, &port.adapter.product, &port.adapter.serial})
                if (!text->empty())
                    line += "  " + *text;
            if (virtual_port)
                line += "  (virtual port)";
            if (network_port)
                line += "  " + port.path + "  (network port)";
        }
        if (!out.Line(line))
            return finish(Result::Failed);
    }
    for (const platform::StableName& stable : platform::ListStableNames()) {
        const std::string line = json ? JsonLine()
                                            .Add("time", TimeStamp())
                                            .Add("name", stable.name)
                                            .Add("path", stable.target)
                                            .Add("kind", "by-id")
                                            .Text()
                                      : stable.name + " -> " + stable.target;
        if (!out.Line(line))
            return finish(Result::Failed);
    }
    if (list.ports.empty())
        Complain("no serial ports");
    return finish(Result::Ok);
}

}  // namespace

extern const Subcommand kPortsCommand = {
    .name = "ports",
    .synopsis = "ports",
    .summary = "list the serial ports",
    .options = {Opt::Json},
    .needs_port = false,
    .read = NoWords,
    .run = ListPorts,
};

}  // namespace korvane::cli
