// The port list below the dialog: the port directory read through one checked descriptor,
// what is listed and what is left out, stale links, and the checks made again at open.
#include "platform/comm/port_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/comm/port_directory.h"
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
    // A path is taken as it is: opening checks the device.
    EXPECT_EQ(ResolvePort("/dev/ttyUSB7", &error), "/dev/ttyUSB7");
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

}  // namespace
}  // namespace korvane::platform::test
