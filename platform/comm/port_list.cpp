/*
 * Gathers the ports a user can choose from and turns a chosen name into something that can be
 * opened. The list joins three sources in a fixed order, each sorted by itself: links in the
 * user's port directory, entries of the network ports file in that directory, and terminals with a
 * driver in sysfs. The directory is opened and checked first, and its entries are then examined
 * through that descriptor. Resolving a name applies the same link checks as the listing, so both
 * agree on what a port is, and records why a name was refused.
 */
#include "platform/comm/port_list.h"

#include "platform/comm/net/network_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/comm/device_node.h"
#include "platform/comm/port_directory.h"
#include "platform/comm/port_open.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    // The lead byte gives the length and the top bits, and each following byte adds six more. For
    // C3 A9: C3 & 1F = 3, then (3 << 6) | 29 = E9.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The text ends in the middle of a character. Tested before the loop below reads the
        // following bytes.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by the length. C0 AF decodes to 2F,
        // below the 80 that two bytes must reach, so this overlong form is refused.
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool IsDigit(char c) {
    // Without the cast a byte above 7F could be a negative char, for which isdigit is undefined.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// ttyS2 before ttyS10: runs of digits compare by value.
bool NaturalLess(std::string_view a, std::string_view b) {
    // Walks both names together: other characters compare one by one, and where both have a digit
    // the whole runs are compared.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (!IsDigit(a[i]) || !IsDigit(b[j])) {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
            continue;
        }
        std::size_t ie = i, je = j;
        while (ie < a.size() && IsDigit(a[ie]))
            ++ie;
        while (je < b.size() && IsDigit(b[je]))
            ++je;
        std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
        // Without leading zeros the longer run is the larger number, and runs of one length
        // compare as text. Nothing is converted, so no run is too long. One digit is kept, so
        // "000" becomes "0".
        while (da.size() > 1 && da.front() == '0')
            da.remove_prefix(1);
        while (db.size() > 1 && db.front() == '0')
            db.remove_prefix(1);
        if (da.size() != db.size())
            return da.size() < db.size();
        if (da != db)
            return da < db;
        i = ie;
        j = je;
    }
    // One name ran out first, and the one with nothing left sorts first. "a01" and "a1" both end
    // here, and neither is less.
    return a.size() - i < b.size() - j;
}

void SortByName(std::vector<PortEntry>& ports) {
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return NaturalLess(a.name, b.name); });
}

std::string JoinPath(std::string dir, const std::string& name) {
    // Avoids a doubled slash: "/run/x//" and "m" give "/run/x/m".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + name;
}

// The link name in the directory on dirFd as a port: its path, or nullopt with the reason
// (and, when cause is given, why in the terms of LastPortOpenFailure).
std::optional<std::string> CheckVirtualPort(int dirFd, const std::string& dir,
                                            const std::string& name, std::string* error,
                                            PortOpenCause* cause = nullptr) {
    // Puts "port <name>: " in front of each reason. ResolvePort takes that prefix off again, so
    // the two must keep the same wording.
    auto refuse = [&](PortOpenCause why, const std::string& text) {
        *error = "port " + name + ": " + text;
        if (cause)
            *cause = why;
        return std::nullopt;
    };
    // A slash would let the name lead out of the directory. The dot rule drops "." and ".." along
    // with hidden entries.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos)
        return refuse(PortOpenCause::kNoSuchPort, "no such port in " + dir);
    if (!IsValidUtf8(name))
        return refuse(PortOpenCause::kFailed, "the name is not valid UTF-8");
    std::string path = JoinPath(dir, name);
    if (path.size() > kMaxPortPathLength)
        return refuse(
            PortOpenCause::kFailed,
            path + " is longer than " + std::to_string(kMaxPortPathLength) + " characters");
    struct stat link {};
    // Looks at the link itself, relative to the checked descriptor, so the answer stays with that
    // directory even if its path comes to name another.
    if (::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(PortOpenCause::kNoSuchPort, "no such port in " + dir);
    if (!S_ISLNK(link.st_mode))
        return refuse(
            S_ISDIR(link.st_mode) ? PortOpenCause::kDirectory : PortOpenCause::kNotSerialPort,
            path + " is not a symbolic link");
    struct stat target {};
    // Follows the link this time. Both results are kept, as the stale test below needs the link as
    // well as its target.
    if (::fstatat(dirFd, name.c_str(), &target, 0) != 0) {
        if (errno == ELOOP)
            return refuse(PortOpenCause::kLinkLoop, "its links lead round in a circle");
        return refuse(PortOpenCause::kNoSuchPort, "the terminal it links to is gone");
    }
    if (ClassifyDeviceNode(target) == DeviceNode::kOther)
        return refuse(
            S_ISDIR(target.st_mode) ? PortOpenCause::kDirectory : PortOpenCause::kNotSerialPort,
            "it links to neither a pseudo-terminal nor a serial port");
    // Terminal numbers are used again, so a link left behind by an ended program can point at a
    // terminal that someone else now has.
    if (IsStaleLink(link, target))
        return refuse(PortOpenCause::kStaleLink,
                      "the link is stale: its terminal now belongs to another program");
    return path;
}

bool ReadVirtualPorts(std::vector<PortEntry>& ports, std::string& refused) {
    std::string error;
    const UniqueFd dirFd = OpenVirtualPortDirectory(&error);
    if (!dirFd) {
        // A missing directory is ordinary and gives no reason. Only when something stands at that
        // path is the refusal reported; lstat counts even a link that leads nowhere.
        struct stat st {};
        if (::lstat(VirtualPortDirectory().c_str(), &st) == 0)
            refused = error;
        return false;
    }
    // The listing reads the descriptor that was checked, through a copy closedir may close.
    const int listFd = ::fcntl(dirFd.Get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        // The copy was not taken over, so it is closed by hand.
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    const std::string dir = VirtualPortDirectory();
    std::vector<PortEntry> found;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // Refused entries are passed over and their reason is dropped. This also leaves out the
        // network ports file, which is a plain file and not a link.
        if (auto path = CheckVirtualPort(dirFd.Get(), dir, name, &error)) {
            PortEntry port;
            port.kind = PortKind::kVirtual;
            port.name = name;
            port.path = std::move(*path);
            found.push_back(std::move(port));
        }
    }
    ::closedir(listing);
    // Sorted apart and then appended, so that entries already in the list keep their place.
    SortByName(found);
    ports.insert(ports.end(), found.begin(), found.end());
    return true;
}

// The UART type of a legacy port: the sysfs attribute, else (on the real /sys) the
// driver's answer to TIOCGSERIAL. -1 when neither can be had.
int LegacyPortType(const fs::path& classDir, const std::string& name, bool realSysfs) {
    std::ifstream typeFile(classDir / "type");
    int type = -1;
    if (typeFile >> type)
        return type;
    // Another sysfs root does not describe this machine's /dev, so asking the device of the same
    // name would answer for the wrong port.
    if (!realSysfs)
        return -1;
    const std::string device = "/dev/" + name;
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0)
        type = info.type;
    ::close(fd);
    return type;
}

// The first line of a sysfs attribute, if it is short, valid UTF-8 text: the adapter
// chooses these strings, so nothing else is passed on.
std::string AdapterText(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // An unreadable, overlong or badly encoded attribute gives an empty string, so the caller
    // shows nothing for it.
    if (!std::getline(in, line) || line.size() > 126 || !IsValidUtf8(line))
        return {};
    std::string text;
    for (char c : line) {
        // Drops control characters. The cast matters: as signed chars, the bytes of a multi-byte
        // character would be negative and be dropped too.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            text += c;
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Maker, product and serial number of the USB device above a terminal, if there is one.
AdapterInfo ReadAdapter(const fs::path& classDir) {
    std::error_code ec;
    // Follows the link to the device's real place in sysfs, since the parents of the link's own
    // path are not the device's parents. Without such a link ec is set and the loop does not run.
    fs::path dir = fs::canonical(classDir / "device", ec);
    // The terminal's device is a USB interface or a port under it; the USB device, which
    // has the strings, is a level or two above.
    for (int level = 0; !ec && level < 4 && dir.has_relative_path(); ++level) {
        // From .../1-2/1-2:1.0/ttyUSB0 the walk passes ttyUSB0 and 1-2:1.0 and finds idVendor in
        // 1-2.
        if (fs::exists(dir / "idVendor", ec))
            return {AdapterText(dir / "manufacturer"), AdapterText(dir / "product"),
                    AdapterText(dir / "serial")};
        dir = dir.parent_path();
    }
    return {};
}

bool ReadHardwarePorts(std::vector<PortEntry>& ports) {
    const std::string root = SysfsRoot();
    const fs::path ttyClass = fs::path(root) / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(ttyClass, ec);
    // False says that the folder could not be read, which ListPorts tells apart from a machine
    // without ports.
    if (ec)
        return false;
    std::vector<PortEntry> found;
    for (const auto& entry : it) {
        PortEntry port;
        const std::string name = entry.path().filename().string();
        port.name = port.path = "/dev/" + name;
        if (!IsValidUtf8(name) || port.path.size() > kMaxPortPathLength)
            continue;
        // Only devices bound to a driver; virtual consoles and the like have none.
        if (!fs::exists(entry.path() / "device" / "driver", ec))
            continue;
        // The kernel can list ttyS entries with no hardware behind them, whose type is
        // PORT_UNKNOWN. A type that cannot be read is -1, which differs from it, so such a port
        // stays listed.
        if (name.rfind("ttyS", 0) == 0 &&
            LegacyPortType(entry.path(), name, root == "/sys") == PORT_UNKNOWN)
            continue;
        port.adapter = ReadAdapter(entry.path());
        found.push_back(std::move(port));
    }
    SortByName(found);
    ports.insert(ports.end(), found.begin(), found.end());
    return true;
}

// The network ports file of the checked directory, as text; empty when it is missing, and
// with the reason in *refused when it is there but fails a check.
std::string NetworkPortsText(int dirFd, std::string* refused) {
    constexpr off_t kLongest = 64 * 1024;
    // Opened relative to the checked directory. O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK
    // keeps a FIFO from blocking the open before the plain-file test can refuse it.
    UniqueFd fd(::openat(dirFd, kNetworkPortsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const auto refuse = [&](std::string why) {
        *refused = std::string(kNetworkPortsFile) + " not read: " + std::move(why);
        return std::string();
    };
    if (!fd) {
        // Having no such file is ordinary, so *refused stays untouched.
        if (errno == ENOENT)
            return {};
        return refuse(errno == ELOOP ? "a symbolic link, which the port directory does not follow"
                                     : std::strerror(errno));
    }
    struct stat st {};
    // The checks are made on the open descriptor, so the file judged is the file read, even if the
    // name is given to another meanwhile.
    if (::fstat(fd.Get(), &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse("not a plain file");
    if (st.st_uid != ::geteuid())
        return refuse("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("others can write to it");
    if (st.st_size > kLongest)
        return refuse("longer than 64 KiB");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // One read of at most the size seen above. A shorter result shrinks the text, and a failed
    // read leaves it empty.
    const ssize_t n = ::read(fd.Get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

NetworkPortsFile ReadNetworkPortsFile() {
    NetworkPortsFile file;
    std::string ignored;
    const UniqueFd dirFd = OpenVirtualPortDirectory(&ignored);
    // Returned empty without a reason; ReadVirtualPorts is what reports a refused directory.
    if (!dirFd)
        return file;
    std::string refused;
    const std::string text = NetworkPortsText(dirFd.Get(), &refused);
    // Goes in ahead of the parser's reasons. The text is empty in this case, so parsing adds no
    // ports.
    if (!refused.empty())
        file.refused.push_back(std::move(refused));
    NetworkPortsFile parsed = ParseNetworkPortsFile(text);
    file.ports = std::move(parsed.ports);
    file.refused.insert(file.refused.end(), parsed.refused.begin(), parsed.refused.end());
    return file;
}

// Why the file was not read at all ("network-ports not read: ..."), or "".
std::string NetworkPortsNotRead(const NetworkPortsFile& file) {
    // Recognises the reason by its opening words, which must stay the same as those that
    // NetworkPortsText writes.
    const std::string notRead = std::string(kNetworkPortsFile) + " not read";
    for (const std::string& why : file.refused)
        if (why.starts_with(notRead))
            return why;
    return {};
}

void AddNetworkPorts(std::vector<PortEntry>& ports, std::vector<std::string>& refused) {
    NetworkPortsFile file = ReadNetworkPortsFile();
    // Assigned before ListableNetworkPorts is handed the same list, as a later assignment would
    // wipe out what that call adds.
    refused = std::move(file.refused);
    std::vector<PortEntry> found = ListableNetworkPorts(std::move(file.ports), ports, refused);
    SortByName(found);
    ports.insert(ports.end(), found.begin(), found.end());
}

}  // namespace

std::vector<NamedNetworkPort> ReadNamedNetworkPorts() {
    return ReadNetworkPortsFile().ports;
}

PortList ListPorts() {
    PortList list;
    const bool virtualPorts = ReadVirtualPorts(list.ports, list.directory_refused);
    // The file lies in the port directory, so it is read only when that directory passed its
    // checks. It comes after the links because AddNetworkPorts hands on the ports listed so far.
    if (virtualPorts)
        AddNetworkPorts(list.ports, list.network_ports_refused);
    const bool hardwarePorts = ReadHardwarePorts(list.ports);
    // One source is enough; the list is unreadable only when both failed.
    list.readable = virtualPorts || hardwarePorts;
    return list;
}

std::vector<StableName> ListStableNames() {
    const char* folder = std::getenv("KORVANE_SERIAL_BY_ID");
    // An unset and an empty variable both lead to the usual folder.
    const fs::path dir = folder && *folder ? folder : "/dev/serial/by-id";
    std::error_code ec;
    std::vector<StableName> names;
    // The forms with an error code do not throw, so a missing folder simply gives an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that a link whose device is gone is left out without ending the
        // loop.
        std::error_code gone;
        const fs::path target = fs::canonical(it->path(), gone);
        if (!gone && IsValidUtf8(it->path().string()))
            names.push_back({it->path().string(), target.string()});
    }
    std::sort(names.begin(), names.end(),
              [](const StableName& a, const StableName& b) { return NaturalLess(a.name, b.name); });
    return names;
}

AdapterInfo ReadAdapterInfo(const std::string& devicePath) {
    constexpr std::string_view kDev = "/dev/";
    // The min keeps substr from throwing on a short path. "/dev/ttyUSB0" gives "ttyUSB0", and
    // "tty" gives an empty name, which is refused below.
    const std::string name = devicePath.substr(std::min(devicePath.size(), kDev.size()));
    // The name becomes part of a sysfs path, so one that could lead elsewhere is turned away.
    // "/dev/pts/3" still has a slash after the prefix and gives an empty result.
    if (devicePath.rfind(kDev, 0) != 0 || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
        return {};
    return ReadAdapter(fs::path(SysfsRoot()) / "class" / "tty" / name);
}

std::optional<std::string> ResolvePort(const std::string& name, std::string* error) {
    std::string ignored;
    // The code below writes and reads *error freely, so a caller without interest gets a local
    // string.
    if (!error)
        error = &ignored;
    // Clears what an earlier call left, so that after a success no old reason is found.
    detail::ForgetPortOpenFailure();
    // Every refusal ends here, which keeps the last-error code and the recorded failure in step.
    const auto refuse = [&](PortOpenFailure failure) -> std::optional<std::string> {
        SetLastError(failure.error);
        detail::RecordPortOpenFailure(std::move(failure));
        return std::nullopt;
    };
    if (IsNetworkPortName(name)) {
        // Before the path rule: a URL has slashes. Its server is asked only when it opens.
        std::string why;
        if (!ParseNetworkPort(name, &why)) {
            *error = name + ": " + why;
            return refuse(
                detail::MakePortOpenFailure(PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND, why));
        }
        return name;
    }
    if (name.find('/') != std::string::npos) {
        // Judged without being opened: a plain file or a FIFO is refused here, before
        // anything opens it for reading and writing.
        auto found = detail::LookUpPortNode(name);
        if (auto* failure = std::get_if<PortOpenFailure>(&found)) {
            *error = name + ": " + PortOpenFailureText(*failure);
            return refuse(std::move(*failure));
        }
        if (auto failure = detail::JudgePortNode(std::get<detail::PortNode>(found), false)) {
            *error = name + ": " + PortOpenFailureText(*failure);
            return refuse(std::move(*failure));
        }
        // A path is returned as it was given, with its links unresolved.
        return name;
    }
    const auto refused = [&](PortOpenCause cause, DWORD code) {
        // The reason without the port's name in front, which the caller adds its own way.
        const std::string prefix = "port " + name + ": ";
        // "port m1: no such port in /x" is recorded as "no such port in /x". A text without the
        // prefix is recorded whole.
        return refuse(detail::MakePortOpenFailure(
            cause, code, error->rfind(prefix, 0) == 0 ? error->substr(prefix.size()) : *error));
    };
    const UniqueFd dirFd = OpenVirtualPortDirectory(error);
    if (!dirFd) {
        struct stat st {};
        // Nothing at that path means that the port does not exist; something there means that the
        // directory failed a check.
        return ::lstat(VirtualPortDirectory().c_str(), &st) != 0
                   ? refused(PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND)
                   : refused(PortOpenCause::kUntrustedFolder, ERROR_ACCESS_DENIED);
    }
    PortOpenCause cause = PortOpenCause::kFailed;
    auto path = CheckVirtualPort(dirFd.Get(), VirtualPortDirectory(), name, error, &cause);
    // A usable link wins over an entry of the same name in the network ports file. The file is
    // asked only when the link is missing or its target is gone; other refusals, such as a stale
    // link, are final.
    if (!path && cause == PortOpenCause::kNoSuchPort) {
        NetworkPortsFile file = ReadNetworkPortsFile();
        for (NamedNetworkPort& named : file.ports)
            if (named.name == name)
                return std::move(named.url);
        // The name may be one of the file's, which was not read: say why.
        if (const std::string why = NetworkPortsNotRead(file); !why.empty())
            *error += "; " + why;
    }
    // A missing port and a stale link give the "not found" code, as both mean that no such port is
    // there now; the other causes give "not supported".
    if (!path)
        return refused(cause,
                       cause == PortOpenCause::kNoSuchPort || cause == PortOpenCause::kStaleLink
                           ? ERROR_FILE_NOT_FOUND
                           : ERROR_NOT_SUPPORTED);
    return path;
}

}  // namespace korvane::platform
