// The lines of the file that names network ports read the same on every system; where the
// file lives, and who may write it, is each system's own.
#include <algorithm>
#include <optional>
#include <string_view>

#include "meter/utf8.h"
#include "platform/comm/net/network_port.h"
#include "platform/comm/port_list.h"

namespace korvane::platform {
namespace {

// The result is a view into the caller's text. '\r' counts as blank because ParseNetworkPortsFile
// splits at '\n' alone, so with CRLF line ends it would otherwise stay at the end of the URL.
std::string_view Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool HasControl(std::string_view text) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would
    // compare below 0x20. Without the cast a name with an accent would be refused.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One line of the file as a port; nullopt for a blank line or a comment, and with the
// reason in *why for a line that names no usable port.
std::optional<NamedNetworkPort> NamedPortOf(std::string_view line, std::string* why) {
    line = Trimmed(line);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    // The line is trimmed and not empty, so gap is never 0 and port.name.front() below has a
    // character to read.
    const std::size_t gap = line.find_first_of(" \t");
    // A refused line and a blank one both return nullopt; the caller tells them apart by *why, so
    // the text given here must not be empty.
    const auto fail = [&](std::string text) -> std::optional<NamedNetworkPort> {
        *why = std::move(text);
        return std::nullopt;
    };
    if (gap == std::string_view::npos)
        return fail("expected NAME URL");
    NamedNetworkPort port{std::string(line.substr(0, gap)), std::string(Trimmed(line.substr(gap)))};
    if (!meter::IsUtf8(port.name) || HasControl(port.name))
        return fail("the name is not UTF-8 text without control characters");
    if (port.name.front() == '.' || port.name.find('/') != std::string::npos)
        return fail("a name may not start with '.' or hold '/'");
    if (port.url.find_first_of(" \t") != std::string::npos)
        return fail("expected NAME URL, with no space in the URL");
    if (!IsNetworkPortName(port.url))
        return fail("the URL is not SCHEME://HOST:PORT");
    std::string bad;
    // The parsed result is dropped and the URL kept as text: this step reports an unknown scheme,
    // a bad host or a bad port number while the line number is still at hand.
    if (!ParseNetworkPort(port.url, &bad))
        return fail(std::move(bad));
    return port;
}

}  // namespace

NetworkPortsFile ParseNetworkPortsFile(std::string_view text) {
    NetworkPortsFile file;
    // Entry i is the line that gave file.ports[i], so the two must grow together.
    std::vector<std::size_t> lines;  // of the ports taken
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        // min turns npos into the size, so a last line without '\n' is read too. For "a\nb" the
        // ends are 1 and 3; start then becomes 4, past the size of 3, and the loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        std::string why;
        auto port = NamedPortOf(line, &why);
        const auto before =
            port ? std::find_if(file.ports.begin(), file.ports.end(),
                                [&](const NamedNetworkPort& p) { return p.name == port->name; })
                 : file.ports.end();
        if (before != file.ports.end())
            why = port->name + " is named on line " +
                  std::to_string(lines[static_cast<std::size_t>(before - file.ports.begin())]) +
                  " already";
        if (!why.empty()) {
            file.refused.push_back(std::string(kNetworkPortsFile) + " line " +
                                   std::to_string(number) + " left out: " + why);
            continue;
        }
        if (port) {
            file.ports.push_back(std::move(*port));
            lines.push_back(number);
        }
    }
    return file;
}

// Takes named by value so that its strings can be moved into the entries. Names are checked
// against listed, not against each other; ParseNetworkPortsFile has already refused repeats in its
// own result.
std::vector<PortEntry> ListableNetworkPorts(std::vector<NamedNetworkPort> named,
                                            const std::vector<PortEntry>& listed,
                                            std::vector<std::string>& refused) {
    std::vector<PortEntry> found;
    for (NamedNetworkPort& port : named) {
        // The dialog opens a port by its listed name, and a port of the system's of that
        // name wins.
        const auto taken = std::find_if(listed.begin(), listed.end(),
                                        [&](const PortEntry& p) { return p.name == port.name; });
        if (taken != listed.end()) {
            refused.push_back(
                std::string(kNetworkPortsFile) + ": " + port.name + " left out of the list: " +
                (taken->kind == PortKind::kVirtual ? "a virtual port" : "a serial port") +
                " has that name");
            continue;
        }
        if (port.url.size() > kMaxPortPathLength) {
            refused.push_back(std::string(kNetworkPortsFile) + ": " + port.name +
                              " left out of the list: its URL is longer than " +
                              std::to_string(kMaxPortPathLength) +
                              " characters, more than the dialog opens");
            continue;
        }
        PortEntry entry;
        entry.kind = PortKind::kNetwork;
        entry.name = std::move(port.name);
        entry.path = std::move(port.url);
        found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace korvane::platform
