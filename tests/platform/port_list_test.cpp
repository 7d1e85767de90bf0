// The port list below the dialog: the port directory read through one checked descriptor,
// what is listed and what is left out, stale links, the checks made again at open, and
// why an open was refused.
#include "platform/comm/port_list.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm/port_directory.h"
#include "platform/comm/port_open.h"
#include "platform_test_support.h"
#include "tests/common/reused_terminal.h"
#include "tests/common/scoped_env.h"
#include "tests/common/temp_dir.h"

namespace korvane::platform::test {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// A private temporary tree with a fake /sys and a port directory inside a parent of its own,
// which the environment points the port list at.
class PortTree {
public:
    PortTree()
        : m_root(m_dir.path()),
          m_parent(m_root + "/parent"),
          m_portDir(m_parent + "/ports"),
          m_sysEnv("KORVANE_SYSFS_ROOT", m_root + "/sys"),
          m_portEnv("KORVANE_PORT_DIR", m_portDir) {
        fs::create_directories(m_portDir);
        fs::permissions(m_parent, fs::perms::owner_all);
        fs::permissions(m_portDir, fs::perms::owner_all);
        fs::create_directories(m_root + "/sys/class/tty");
    }
    PortTree(const PortTree&) = delete;
    PortTree& operator=(const PortTree&) = delete;

    const std::string& parent() const { return m_parent; }
    const std::string& portDir() const { return m_portDir; }
    std::string PortPath(const std::string& name) const { return m_portDir + "/" + name; }
    std::string Sys(const std::string& path) const { return m_root + "/sys/" + path; }

    void Link(const std::string& name, const std::string& target) const {
        fs::create_symlink(target, PortPath(name));
    }

    // A terminal bound to a driver; under a USB device with these strings if any is given.
    void AddTty(const std::string& name, std::optional<int> uartType = std::nullopt,
                const std::vector<std::string>& usbStrings = {}) const {
        std::string device = Sys("devices/platform/" + name);
        if (!usbStrings.empty()) {
            const std::string usb = Sys("devices/usb1/1-" + name);
            fs::create_directories(usb);
            std::ofstream(usb + "/idVendor") << "0403\n";
            const char* files[] = {"manufacturer", "product", "serial"};
            for (std::size_t i = 0; i < usbStrings.size() && i < 3; ++i)
                std::ofstream(usb + "/" + files[i]) << usbStrings[i] << "\n";
            device = usb + "/1-" + name + ":1.0/" + name;
        }
        fs::create_directories(device + "/driver");
        const std::string entry = Sys("class/tty/" + name);
        fs::create_directories(entry);
        fs::create_symlink(device, entry + "/device");
        if (uartType)
            std::ofstream(entry + "/type") << *uartType << "\n";
    }

    // Makes sysfs call the character device at path a terminal bound to a driver.
    void ClaimSerialPort(const std::string& path) const {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const std::string node = Sys("dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                     std::to_string(minor(st.st_rdev)));
        fs::create_directories(node + "/device/driver");
        fs::create_directories(Sys("class/tty"));
        fs::create_symlink("../../../class/tty", node + "/subsystem");
    }

private:
    testsupport::TempDir m_dir;
    std::string m_root;
    std::string m_parent;
    std::string m_portDir;
    ScopedEnv m_sysEnv;
    ScopedEnv m_portEnv;
};

std::vector<std::string> Names(const PortList& list) {
    std::vector<std::string> names;
    for (const PortEntry& port : list.ports)
        names.push_back(port.name);
    return names;
}

termios Settings(int fd) {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    return t;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST(PortList, ListsLinksByNameThenDriverBoundTerminalsWithTheirAdapters) {
    PortTree tree;
    Pty a, b, c, d;
    tree.Link("meter10", a.Path());
    tree.Link("meter9", b.Path());
    tree.Link("b-meter", c.Path());
    tree.Link("a-meter", d.Path());
    tree.AddTty("ttyUSB10", std::nullopt, {"FTDI", "FT232R\x01 USB UART", "A10K5ZQ"});
    tree.AddTty("ttyUSB2", std::nullopt, {"FTDI", "bad \xff text", "B20"});
    tree.AddTty("ttyS0", 0);                             // legacy port without a UART
    tree.AddTty("ttyS1", 4);                             // a 16550A
    tree.AddTty("ttyAMA0");                              // on-board UART without a type file
    fs::create_directories(tree.Sys("class/tty/tty0"));  // no device
    fs::create_directories(tree.Sys("class/tty/ttyACM0/device"));  // no driver

    const PortList list = ListPorts();
    ASSERT_TRUE(list.readable);
    EXPECT_EQ(Names(list),
              (std::vector<std::string>{"a-meter", "b-meter", "meter9", "meter10", "/dev/ttyAMA0",
                                        "/dev/ttyS1", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
    for (const PortEntry& port : list.ports) {
        SCOPED_TRACE(port.name);
        if (port.kind == PortKind::kVirtual) {
            EXPECT_EQ(port.path, tree.PortPath(port.name));
        } else {
            EXPECT_EQ(port.path, port.name);
        }
        const AdapterInfo read = ReadAdapterInfo(port.path);
        EXPECT_EQ(read.maker + "|" + read.product + "|" + read.serial,
                  port.adapter.maker + "|" + port.adapter.product + "|" + port.adapter.serial);
    }
    const PortEntry& usb10 = list.ports.back();
    // Control characters dropped; a text that is not UTF-8 is not shown at all.
    EXPECT_EQ(usb10.adapter.maker, "FTDI");
    EXPECT_EQ(usb10.adapter.product, "FT232R USB UART");
    EXPECT_EQ(usb10.adapter.serial, "A10K5ZQ");
    const PortEntry& usb2 = list.ports[list.ports.size() - 2];
    EXPECT_EQ(usb2.adapter.product, "");
    EXPECT_EQ(usb2.adapter.serial, "B20");
    EXPECT_EQ(list.ports[4].adapter.maker + list.ports[4].adapter.serial, "");
}

// What could never be opened is not listed, and a name given at open gets the same checks.
TEST(PortList, LeavesOutWhatCouldNeverBeOpened) {
    PortTree tree;
    Pty pty;
    const std::string dirPrefix = tree.portDir() + "/";
    const std::string longest(kMaxPortPathLength - dirPrefix.size(), 'm');
    const std::string tooLong = longest + "m";
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        bool listed;
    };
    const auto linkTo = [](const std::string& target) {
        return [target](const std::string& path) { fs::create_symlink(target, path); };
    };
    const Case cases[] = {
        {"meter", linkTo(pty.Path()), true},
        {longest, linkTo(pty.Path()), true},
        {tooLong, linkTo(pty.Path()), false},
        {"bad-\xff\xfe", linkTo(pty.Path()), false},
        {"\xc0\xae-overlong", linkTo(pty.Path()), false},
        {".hidden", linkTo(pty.Path()), false},
        {"dangling", linkTo("/nonexistent/pts/99"), false},
        {"file-target", linkTo("/etc/hostname"), false},
        {"null", linkTo("/dev/null"), false},
        {"console", linkTo("/dev/tty"), false},
        {"directory-target", linkTo("/dev"), false},
        {"loop", linkTo(tree.PortPath("loop")), false},
        {"plain", [](const std::string& path) { std::ofstream(path) << "x"; }, false},
        {"subdir", [](const std::string& path) { fs::create_directory(path); }, false},
        // A character device that sysfs shows as a terminal bound to a driver.
        {"uart",
         [&](const std::string& path) {
             tree.ClaimSerialPort("/dev/zero");
             fs::create_symlink("/dev/zero", path);
         },
         true},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        c.make(tree.PortPath(c.name));
        if (c.listed)
            expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(ListPorts()), expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto path = ResolvePort(c.name, &error);
        EXPECT_EQ(path.has_value(), c.listed) << error;
        if (path) {
            EXPECT_EQ(*path, tree.PortPath(c.name));
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    std::string error;
    EXPECT_FALSE(ResolvePort("absent", &error));
    EXPECT_NE(error.find("no such port"), std::string::npos) << error;
    // A path is judged where it stands, and given back as it is: opening checks it again.
    EXPECT_EQ(ResolvePort(pty.Path(), &error), pty.Path());
    EXPECT_FALSE(ResolvePort("/dev/ttyUSB-none", &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

// Each refusal of the network ports file, as ListPorts gives them, joined by lines.
std::string Refusals(const PortList& list) {
    std::string text;
    for (const std::string& refused : list.network_ports_refused)
        text += refused + "\n";
    return text;
}

TEST(NetworkPortsFile, ListsEveryGoodLineAndNamesEachOneItLeavesOut) {
    PortTree tree;
    Pty pty;
    tree.Link("meter", pty.Path());
    const std::string longUrl = "tcp://" + std::string(60, 'h') + ":4001";
    struct Line {
        std::string text;
        const char* why;  // null: listed; else part of its refusal
    };
    const Line lines[] = {
        {"# the panel's servers", nullptr},
        {"", nullptr},
        {"panel-3 rfc2217://127.0.0.1:4001", nullptr},
        {"  gw\tmodbus-tcp://[::1]  \r", nullptr},
        {"lonely", "line 5 left out: expected NAME URL"},
        {"bad tcp://127.0.0.1", "line 6 left out: tcp:// needs a port number"},
        {"path /dev/ttyUSB0", "line 7 left out: the URL is not SCHEME://HOST:PORT"},
        {"two tcp://127.0.0.1:1 tcp://127.0.0.1:2", "line 8 left out: expected NAME URL"},
        {"panel-3 tcp://127.0.0.1:9", "line 9 left out: panel-3 is named on line 3 already"},
        {"esc\x1b[2J tcp://127.0.0.1:5", "line 10 left out: the name is not UTF-8"},
        {"host tcp://a\x1b[2Jb:5", "line 11 left out: expected tcp://HOST:PORT"},
        {"meter tcp://127.0.0.1:5", "meter left out of the list: a virtual port has that name"},
        {"long " + longUrl, "long left out of the list: its URL is longer than 62"},
        {"after-all tcp://127.0.0.1:6", nullptr},
    };
    {
        std::ofstream file(tree.PortPath("network-ports"));
        for (const Line& line : lines)
            file << line.text << "\n";
    }
    fs::permissions(tree.PortPath("network-ports"), fs::perms::owner_read | fs::perms::owner_write);
    const PortList list = ListPorts();
    EXPECT_EQ(Names(list), (std::vector<std::string>{"meter", "after-all", "gw", "panel-3"}));
    const std::string refusals = Refusals(list);
    for (const Line& line : lines) {
        if (!line.why)
            continue;
        EXPECT_NE(refusals.find(line.why), std::string::npos) << line.why << "\n" << refusals;
    }
    // The link keeps its name; the long URL is still korvane-cli's to open by name.
    std::string error;
    EXPECT_EQ(ResolvePort("meter", &error), tree.PortPath("meter"));
    EXPECT_EQ(ResolvePort("long", &error), longUrl);
    EXPECT_EQ(ResolvePort("panel-3", &error), "rfc2217://127.0.0.1:4001");
}

TEST(NetworkPortsFile, IsReadOnlyWhenItIsTheUsersAloneAndSaysWhyNot) {
    struct Case {
        const char* why;
        std::function<void(const std::string& path, const std::string& good)> make;
    };
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    };
    const Case cases[] = {
        {"a symbolic link",
         [&](const std::string& path, const std::string& good) {
             write(path + ".real", good);
             fs::create_symlink(path + ".real", path);
         }},
        {"others can write to it",
         [&](const std::string& path, const std::string& good) {
             write(path, good);
             fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
         }},
        {"not a plain file",
         [](const std::string& path, const std::string&) { fs::create_directory(path); }},
        {"longer than 64 KiB",
         [&](const std::string& path, const std::string& good) {
             write(path, good + std::string(64 * 1024, '#'));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PortTree tree;
        c.make(tree.PortPath("network-ports"), "panel-3 tcp://127.0.0.1:4001\n");
        const PortList list = ListPorts();
        EXPECT_TRUE(Names(list).empty());
        EXPECT_NE(Refusals(list).find(std::string("network-ports not read: ") + c.why),
                  std::string::npos)
            << Refusals(list);
        EXPECT_TRUE(ReadNamedNetworkPorts().empty());
        // Opened by its name, the port says why the file did not give it.
        std::string error;
        EXPECT_FALSE(ResolvePort("panel-3", &error));
        EXPECT_NE(error.find(std::string("network-ports not read: ") + c.why), std::string::npos)
            << error;
    }
}

// Nobody else can plant or swap an entry: the directory is opened once, checked on that
// descriptor and read through it, in a parent nobody else can rename it in.
TEST(PortDirectory, IsUsedOnlyWhenItAndItsParentAreTheUsersAlone) {
    struct Case {
        const char* name;
        std::function<void(const PortTree&)> change;
        bool trusted;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"private", [](const PortTree&) {}, true},
        {"a link in place of the directory",
         [](const PortTree& tree) {
             fs::rename(tree.portDir(), tree.portDir() + "-real");
             fs::create_directory_symlink(tree.portDir() + "-real", tree.portDir());
         },
         false},
        {"directory writable by its group",
         [](const PortTree& tree) {
             fs::permissions(tree.portDir(), fs::perms::group_write, fs::perm_options::add);
         },
         false},
        {"parent writable by others without the sticky bit",
         [](const PortTree& tree) { fs::permissions(tree.parent(), fs::perms::all); }, false},
        {"parent writable by others with the sticky bit, as /tmp",
         [](const PortTree& tree) {
             fs::permissions(tree.parent(), fs::perms::all | fs::perms::sticky_bit);
         },
         true},
        {"directory owned by another user",
         [](const PortTree& tree) { ASSERT_EQ(::chown(tree.portDir().c_str(), 65534, 65534), 0); },
         false, true},
        {"parent owned by another user",
         [](const PortTree& tree) { ASSERT_EQ(::chown(tree.parent().c_str(), 65534, 65534), 0); },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        PortTree tree;
        Pty pty;
        tree.Link("meter", pty.Path());
        c.change(tree);
        EXPECT_EQ(Names(ListPorts()),
                  c.trusted ? std::vector<std::string>{"meter"} : std::vector<std::string>{});
        std::string error;
        EXPECT_EQ(ResolvePort("meter", &error).has_value(), c.trusted) << error;
        EXPECT_EQ(static_cast<bool>(EnsureVirtualPortDirectory(&error)), c.trusted) << error;
        if (!c.trusted) {
            EXPECT_NE(error.find(tree.portDir()), std::string::npos) << error;
        }
    }
}

// A meter killed with its link left behind, its terminal number since handed to another
// program: the link leads to that program's terminal, which is neither listed nor opened.
TEST(PortList, AStaleLinkIsNeitherListedNorOpened) {
    PortTree tree;
    testsupport::ReusedTerminal other([&] {
        return testsupport::ReusedTerminal::LinkAndClose([&](const std::string& number) {
            fs::remove(tree.PortPath("meter"));
            tree.Link("meter", number);
            struct stat link {};
            ::lstat(tree.PortPath("meter").c_str(), &link);
            return link.st_ctim;
        });
    });
    ASSERT_TRUE(other.ok());
    const termios before = Settings(other.slave());

    EXPECT_EQ(Names(ListPorts()), std::vector<std::string>{});
    std::string error;
    EXPECT_FALSE(ResolvePort("meter", &error));
    EXPECT_NE(error.find("stale"), std::string::npos) << error;
    // Opened by the link's path, past the list: the open refuses it too.
    EXPECT_EQ(OpenRaw(tree.PortPath("meter"), true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(SameSettings(Settings(other.slave()), before));

    // Linked anew after the terminal was made, the same number is a port again.
    fs::remove(tree.PortPath("meter"));
    tree.Link("meter", other.path());
    EXPECT_EQ(Names(ListPorts()), std::vector<std::string>{"meter"});
}

TEST(PortList, OpensThroughTheLinkAsItStandsAtOpen) {
    PortTree tree;
    Pty first, second;
    tree.Link("meter", first.Path());
    const auto path = ResolvePort("meter", nullptr);
    ASSERT_TRUE(path);
    // The meter restarts on another terminal under the same name.
    fs::remove(tree.PortPath("meter"));
    tree.Link("meter", second.Path());
    ScopedHandle port(OpenPort(*path, false));
    ASSERT_NE(port.Get(), INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port.Get(), "x", 1, &written, nullptr));
    EXPECT_EQ(second.ReceiveText(1), "x");
    EXPECT_EQ(first.ReceiveText(1, std::chrono::milliseconds(200)), "");
}

// Some character devices act when opened (a new terminal for /dev/ptmx): only terminals that
// are ports are opened.
TEST(CommOpen, RefusesCharacterDevicesThatAreNotPorts) {
    for (const char* path : {"/dev/null", "/dev/zero", "/dev/ptmx"}) {
        SCOPED_TRACE(path);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(OpenRaw(path, false), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
}

// --- Why an open was refused -------------------------------------------------------------

// The open refuses path; what it tells of the cause.
PortOpenFailure RefusedOpen(const std::string& path) {
    SetLastError(ERROR_SUCCESS);
    HANDLE port = OpenRaw(path, true);
    EXPECT_EQ(port, INVALID_HANDLE_VALUE) << path;
    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);
    return LastPortOpenFailure();
}

const char* CauseName(PortOpenCause cause) {
    constexpr const char* kNames[] = {
        "no such port", "stale link", "no permission", "in use",           "not serial",
        "directory",    "link loop",  "no device",     "untrusted folder", "failed"};
    return kNames[static_cast<int>(cause)];
}

// The Win32 error stays what Windows would say; the cause says what it really was, both
// from the open and from the check before it. Nothing here is opened for reading and
// writing: a plain file, which CreateFileA opens as a file, is refused as a port before.
TEST(PortOpen, EachRefusalNamesItsCause) {
    PortTree tree;
    testsupport::TempDir dir;
    const std::string d = dir.path();
    Pty pty;
    fs::create_directory(d + "/folder");
    fs::create_symlink(d + "/folder", d + "/link-to-folder");
    fs::create_symlink(d + "/loop-b", d + "/loop-a");
    fs::create_symlink(d + "/loop-a", d + "/loop-b");
    fs::create_symlink(d + "/nothing", d + "/dangling");
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/socket", d.c_str());
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::ofstream(d + "/plain") << "x";
    fs::create_symlink(d + "/plain", d + "/link-to-plain");
    tree.Link("meter", pty.Path());

    struct Case {
        std::string path;
        PortOpenCause cause;
        DWORD error;
        bool opensAsFile = false;
    };
    const Case cases[] = {
        {d + "/ttyUSB9", PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND},
        {d + "/no-folder/ttyUSB9", PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND},
        {d + "/dangling", PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND},
        {d + "/folder", PortOpenCause::kDirectory, ERROR_ACCESS_DENIED},
        {d + "/link-to-folder", PortOpenCause::kDirectory, ERROR_ACCESS_DENIED},
        {"/", PortOpenCause::kDirectory, ERROR_ACCESS_DENIED},
        {d + "/loop-a", PortOpenCause::kLinkLoop, ERROR_CANT_RESOLVE_FILENAME},
        {d + "/loop-a/ttyUSB0", PortOpenCause::kLinkLoop, ERROR_CANT_RESOLVE_FILENAME},
        {d + "/fifo", PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED},
        {d + "/socket", PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED},
        {"/dev/null", PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED},
        {"/dev/ptmx", PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED},
        {d + "/plain", PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED, true},
        {d + "/link-to-plain", PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.opensAsFile) {
            const PortOpenFailure failure = RefusedOpen(c.path);
            EXPECT_STREQ(CauseName(failure.cause), CauseName(c.cause));
            EXPECT_EQ(failure.error, c.error);
        }
        std::string error;
        EXPECT_FALSE(ResolvePort(c.path, &error));
        EXPECT_STREQ(CauseName(LastPortOpenFailure().cause), CauseName(c.cause)) << error;
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
    ::close(socketFd);

    // A refusal is forgotten by the next open, which succeeds or fails for its own reason.
    ScopedHandle open(OpenRaw(tree.PortPath("meter"), true));
    ASSERT_NE(open.Get(), INVALID_HANDLE_VALUE);
    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_STREQ(CauseName(LastPortOpenFailure().cause), "not serial");

    open.Reset();

    // The port directory is checked on the way in, whatever name leads there: however the
    // path is spelled, and through a link to it.
    const fs::path portDir = tree.portDir();
    fs::create_directory_symlink(portDir, d + "/link-to-ports");
    const std::string parent = portDir.parent_path().string();
    const std::string base = portDir.filename().string();
    const std::vector<std::string> spellings = {
        tree.PortPath("meter"),           parent + "//" + base + "/meter",
        portDir.string() + "//meter",     portDir.string() + "/./meter",
        parent + "/./" + base + "/meter", portDir.string() + "/../" + base + "/meter",
        d + "/link-to-ports/meter",       d + "/link-to-ports/../" + base + "/meter",
    };
    for (const std::string& spelling : spellings) {
        ScopedHandle trusted(OpenRaw(spelling, true));
        EXPECT_NE(trusted.Get(), INVALID_HANDLE_VALUE) << spelling;
    }
    fs::permissions(tree.portDir(), fs::perms::group_write, fs::perm_options::add);
    for (const std::string& spelling : spellings) {
        const PortOpenFailure untrusted = RefusedOpen(spelling);
        EXPECT_STREQ(CauseName(untrusted.cause), "untrusted folder") << spelling;
        EXPECT_NE(PortOpenFailureText(untrusted).find("others can write"), std::string::npos)
            << spelling << ": " << PortOpenFailureText(untrusted);
    }
    EXPECT_FALSE(ResolvePort("meter", nullptr));
    EXPECT_STREQ(CauseName(LastPortOpenFailure().cause), "untrusted folder");
}

// A folder that others can write to, without the sticky bit, lets anyone swap what a
// path names while it is opened (a link to the port directory for one to their own
// folder): nothing is followed or opened through it.
TEST(PortOpen, NothingIsOpenedThroughAFolderOthersCanWriteTo) {
    PortTree tree;
    Pty pty;
    tree.Link("meter", pty.Path());
    testsupport::TempDir dir;
    const std::string open_to_all = dir.path() + "/open-to-all";
    fs::create_directory(open_to_all);
    fs::permissions(open_to_all, fs::perms::all);
    fs::create_directory_symlink(tree.portDir(), open_to_all + "/ports");
    fs::create_symlink(pty.Path(), open_to_all + "/meter");
    fs::create_directory(open_to_all + "/folder");
    fs::create_symlink(pty.Path(), open_to_all + "/folder/meter");
    for (const std::string& path :
         {open_to_all + "/ports/meter", open_to_all + "/meter", open_to_all + "/folder/meter"}) {
        const PortOpenFailure refused = RefusedOpen(path);
        EXPECT_STREQ(CauseName(refused.cause), "untrusted folder") << path;
    }
    // With the sticky bit, an entry of this user's own stays its own.
    fs::permissions(open_to_all, fs::perms::sticky_bit, fs::perm_options::add);
    ScopedHandle through(OpenRaw(open_to_all + "/ports/meter", true));
    EXPECT_NE(through.Get(), INVALID_HANDLE_VALUE);
}

// Opening a FIFO for reading lets a writer blocked in its open go on; it is judged first.
TEST(PortOpen, AFifoIsRefusedWithoutLettingItsWaitingWriterGo) {
    testsupport::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> writerOpened{false};
    std::thread writer([&] {
        writerTid = ::gettid();
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        writerOpened = true;
        if (fd >= 0)
            ::close(fd);
    });
    // Until the writer sits in its open (system call 257, openat).
    bool blocked = false;
    for (int i = 0; i < 2000 && !blocked; ++i) {
        std::ifstream syscall("/proc/self/task/" + std::to_string(writerTid.load()) + "/syscall");
        std::string number;
        blocked = writerTid != 0 && (syscall >> number) && number == "257";
        if (!blocked)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(blocked);

    EXPECT_STREQ(CauseName(RefusedOpen(fifo).cause), "not serial");
    EXPECT_FALSE(ResolvePort(fifo, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writerOpened) << "the writer was let go";

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(reader);
}

// A child that holds path open and locked, as another program would, until it is killed.
class Holder {
public:
    explicit Holder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        m_ok = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~Holder() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool ok() const { return m_ok; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_ok = false;
};

TEST(PortOpen, APortInUseNamesTheProgramThatHoldsIt) {
    Pty pty;
    const Holder holder(pty.Path());
    ASSERT_TRUE(holder.ok());
    const PortOpenFailure failure = RefusedOpen(pty.Path());
    EXPECT_STREQ(CauseName(failure.cause), "in use");
    EXPECT_EQ(failure.error, ERROR_ACCESS_DENIED);
    EXPECT_NE(failure.holder.find("(pid " + std::to_string(holder.pid()) + ")"), std::string::npos)
        << failure.holder;
    EXPECT_NE(PortOpenFailureText(failure).find(failure.holder), std::string::npos);
}

// As the user nobody, in a child: the cause and the group it names, "-" for none.
std::string CauseAsNobody(const std::string& path) {
    int result[2];
    if (::pipe(result) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        std::string text = "could not drop privileges";
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            HANDLE port = OpenRaw(path, true);
            const PortOpenFailure failure = LastPortOpenFailure();
            text = port != INVALID_HANDLE_VALUE ? std::string("opened")
                                                : std::string(CauseName(failure.cause)) + " " +
                                                      (failure.group.empty() ? "-" : failure.group);
        }
        (void)!::write(result[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(result[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// Joining the device's group helps only where the group may read and write it; a terminal
// only its owner may open is not the dialout group's.
TEST(PortOpen, NoPermissionSaysWhetherJoiningAGroupWouldHelp) {
    Pty pty;
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(pty.Path().c_str(), 0), 0);
        const PortOpenFailure failure = RefusedOpen(pty.Path());
        EXPECT_STREQ(CauseName(failure.cause), "no permission");
        EXPECT_EQ(failure.group, "");
        std::printf("skipped without root: a group that may open the port\n");
        return;
    }
    const group* dialout = ::getgrnam("dialout");
    const gid_t gid = dialout ? dialout->gr_gid : 20;
    const std::string name = dialout ? "dialout" : std::to_string(gid);
    ASSERT_EQ(::chown(pty.Path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(pty.Path().c_str(), 0600), 0);
    EXPECT_EQ(CauseAsNobody(pty.Path()), "no permission -");
    ASSERT_EQ(::chown(pty.Path().c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(pty.Path().c_str(), 0660), 0);
    EXPECT_EQ(CauseAsNobody(pty.Path()), "no permission " + name);
}

// A stable name longer than the engine's name field is opened under a short stand-in, and
// the link itself is checked as a short one is: a stale one is never opened.
TEST(PortOpen, ALongNameGetsTheChecksOfAShortOne) {
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_directory(folder);
    const std::string link = folder + "/a-link-whose-path-is-longer-than-the-engine-takes";
    ASSERT_GT(link.size(), kMaxPortPathLength);
    testsupport::ReusedTerminal other(testsupport::ReusedTerminal::LinkedAt(link));
    ASSERT_TRUE(other.ok());
    const termios before = Settings(other.slave());
    {
        const LongPortName name(link);
        EXPECT_LE(name.name().size(), kMaxPortPathLength);
        EXPECT_STREQ(CauseName(RefusedOpen(name.name()).cause), "stale link");
        EXPECT_FALSE(ResolvePort(link, nullptr));
        EXPECT_STREQ(CauseName(LastPortOpenFailure().cause), "stale link");
    }
    EXPECT_TRUE(SameSettings(Settings(other.slave()), before));

    Pty live;
    fs::remove(link);
    fs::create_symlink(live.Path(), link);
    const LongPortName name(link);
    ScopedHandle port(OpenPort(name.name(), false));
    ASSERT_NE(port.Get(), INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port.Get(), "x", 1, &written, nullptr));
    EXPECT_EQ(live.ReceiveText(1), "x");
    port.Reset();
    EXPECT_EQ(LongPortName(dir.path()).name(), dir.path()) << "a name that fits is its own";
}

// The port directory's grandparent is writable by everyone; another user swaps the
// directory's parent for one of its own, with a link to its own terminal, again and again.
// Every open goes through the descriptor that was checked, so it reaches the user's own
// terminal or is refused, never the other's.
TEST(PortOpen, SwappingAnAncestorOfThePortDirectoryNeverRedirectsAnOpen) {
    if (::geteuid() != 0) {
        std::printf("skipped without root: a folder of another user\n");
        return;
    }
    testsupport::TempDir dir;
    const std::string grand = dir.path() + "/shared";
    fs::create_directories(grand + "/parent/ports");
    fs::create_directories(grand + "/planted/ports");
    fs::permissions(grand, fs::perms::all);
    fs::permissions(grand + "/parent", fs::perms::owner_all);
    fs::permissions(grand + "/parent/ports", fs::perms::owner_all);
    Pty mine, theirs;
    fs::create_symlink(mine.Path(), grand + "/parent/ports/meter");
    fs::create_symlink(theirs.Path(), grand + "/planted/ports/meter");
    for (const char* path : {"/planted/ports/meter", "/planted/ports", "/planted"})
        ASSERT_EQ(::lchown((grand + path).c_str(), 65534, 65534), 0);
    const testsupport::ScopedEnv portDir("KORVANE_PORT_DIR", grand + "/parent/ports");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = grand + "/parent", b = grand + "/planted";
        while (!stop)
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    int opened = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto path = ResolvePort("meter", nullptr);
        if (!path)
            continue;
        HANDLE port = OpenRaw(*path, false);
        if (port == INVALID_HANDLE_VALUE)
            continue;
        ++opened;
        DWORD written = 0;
        WriteFile(port, "x", 1, &written, nullptr);
        CloseHandle(port);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(theirs.ReceiveText(1, std::chrono::milliseconds(200)), "");
    std::printf("%d of 1000 opens reached the user's own terminal\n", opened);
}

}  // namespace
}  // namespace korvane::platform::test
