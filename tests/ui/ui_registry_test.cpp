// The serial port key of the registry over a fixture /sys tree and virtual port directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/dialog/registry.h"
#include "ui_test_support.h"

namespace {

using korvane::uitest::PortFixture;
using korvane::uitest::Pty;
namespace fs = std::filesystem;

constexpr const char* kKey = "Hardware\\DeviceMap\\SerialComm";

// name, data of every value, or nullopt when the key does not open.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadKey(const char* subKey = kKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[256];
        DWORD nameLength = sizeof(name), dataLength = sizeof(data), type = 0;
        const LONG result =
            RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(dataLength, std::string(reinterpret_cast<char*>(data)).size() + 1);
        values.emplace_back(name, reinterpret_cast<char*>(data));
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    return values;
}

std::vector<std::string> Data(const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::string> data;
    for (const auto& value : values)
        data.push_back(value.second);
    return data;
}

TEST(SerialCommKey, ListsVirtualPortsFirstThenDriverBoundDevicesInNaturalOrder) {
    PortFixture ports;
    ports.MakeTtyClass();
    ports.AddTty("ttyUSB10");
    ports.AddTty("ttyUSB2");
    ports.AddTty("ttyS0", true, 0);  // legacy port without a UART: left out
    ports.AddTty("ttyS1", true, 4);  // a real 16550A
    ports.AddTty("ttyACM0", false);  // no driver bound
    ports.AddTty("ttyAMA0");         // on-board UART without a type file
    fs::create_directories(ports.portDir() + "/../sys/class/tty/tty0");  // no device at all
    Pty second, first;
    ports.LinkPort("b-meter", second.path());
    ports.LinkPort("a-meter", first.path());
    ports.LinkPort("gone", "/nonexistent/pts/99");
    ports.LinkPort("file", "/etc/hostname");  // not a character device
    std::ofstream(ports.portDir() + "/plain") << "not a link";

    const auto values = ReadKey();
    ASSERT_TRUE(values);
    EXPECT_EQ(Data(*values),
              (std::vector<std::string>{first.path(), second.path(), "/dev/ttyAMA0", "/dev/ttyS1",
                                        "/dev/ttyUSB2", "/dev/ttyUSB10"}));
    EXPECT_EQ((*values)[0].first, "a-meter");
    EXPECT_EQ((*values)[2].first, "ttyAMA0");
}

TEST(SerialCommKey, IgnoresAPortDirectoryOthersCanWriteTo) {
    PortFixture ports;
    ports.MakeTtyClass();
    Pty pty;
    ports.LinkPort("planted", pty.path());
    fs::permissions(ports.portDir(),
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    const auto values = ReadKey();
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
}

// Nobody but the user may plant a path in the list: a directory another user owns, or a
// link in place of the directory, is not read.
TEST(SerialCommKey, IgnoresAPortDirectoryThatIsNotTheUsersOwn) {
    struct Case {
        const char* name;
        bool otherOwner;
        bool linkedDirectory;
    };
    // The root-only case last: skipping it leaves the other one run.
    const Case cases[] = {{"a link to a private directory", false, true},
                          {"owned by another user", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortFixture ports;
        ports.MakeTtyClass();
        Pty pty;
        ports.LinkPort("planted", pty.path());
        if (c.otherOwner) {
            if (::geteuid() != 0)
                GTEST_SKIP() << "giving a directory to another user needs root";
            ASSERT_EQ(::chown(ports.portDir().c_str(), 65534, 65534), 0);
        }
        if (c.linkedDirectory) {
            const std::string real = ports.portDir() + "-real";
            fs::rename(ports.portDir(), real);
            fs::create_directory_symlink(real, ports.portDir());
        }
        const auto values = ReadKey();
        ASSERT_TRUE(values);
        EXPECT_TRUE(values->empty());
    }
}

// Entries that name no usable device are left out; the rest are listed whole.
TEST(SerialCommKey, OddPortDirectoryEntriesAreLeftOutAndLongNamesKeptWhole) {
    PortFixture ports;
    ports.MakeTtyClass();
    Pty pty;
    const std::string longName(255, 'm');  // the longest name a link can have
    ports.LinkPort(longName, pty.path());
    ports.LinkPort("loop", ports.portDir() + "/loop");
    ports.LinkPort("directory", "/dev");
    fs::create_directory(ports.portDir() + "/subdir");
    const auto values = ReadKey();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ((*values)[0].first, longName);
    EXPECT_EQ((*values)[0].second, pty.path());
}

TEST(SerialCommKey, OpensWhenEitherSourceCanBeRead) {
    {
        PortFixture nothing;
        EXPECT_FALSE(ReadKey());
    }
    {
        PortFixture onlyClass;
        onlyClass.MakeTtyClass();
        const auto values = ReadKey();
        ASSERT_TRUE(values);
        EXPECT_TRUE(values->empty());
    }
    {
        PortFixture onlyDirectory;
        onlyDirectory.MakePortDir();
        EXPECT_TRUE(ReadKey());
    }
}

TEST(SerialCommKey, OnlyThatKeyExistsAndItsNameIgnoresCase) {
    PortFixture ports;
    ports.MakeTtyClass();
    EXPECT_TRUE(ReadKey("HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    EXPECT_FALSE(ReadKey("Hardware\\DeviceMap"));
    EXPECT_FALSE(ReadKey("Software\\Korvane"));
    HKEY key = nullptr;
    EXPECT_NE(
        RegOpenKeyExA(reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u}), kKey, 0, KEY_READ, &key),
        ERROR_SUCCESS);
    EXPECT_EQ(key, nullptr);
}

TEST(SerialCommKey, AValueTooLongForTheBuffersIsReportedWholeAndTheWalkGoesOn) {
    PortFixture ports;
    ports.MakeTtyClass();
    ports.AddTty("ttyUSB0");
    ports.AddTty("ttyUSB1");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    struct Case {
        DWORD nameSize, dataSize;
        LONG result;
        const char* data;
    };
    const Case cases[] = {
        {256, 8, ERROR_MORE_DATA, ""},  // "/dev/ttyUSB0" needs 13 bytes
        {4, 256, ERROR_MORE_DATA, ""},  // "ttyUSB0" needs 8
        {256, 13, ERROR_SUCCESS, "/dev/ttyUSB0"},
    };
    for (const Case& c : cases) {
        char name[256] = "x";
        BYTE data[256] = "stale";
        DWORD nameLength = c.nameSize, dataLength = c.dataSize;
        EXPECT_EQ(RegEnumValueA(key, 0, name, &nameLength, nullptr, nullptr, data, &dataLength),
                  c.result);
        EXPECT_STREQ(reinterpret_cast<char*>(data), c.data);
        if (c.result == ERROR_MORE_DATA && c.dataSize < 13) {
            EXPECT_EQ(dataLength, 13u);
        }
    }
    char name[256];
    BYTE data[256];
    DWORD nameLength = 256, dataLength = 256;
    EXPECT_EQ(RegEnumValueA(key, 1, name, &nameLength, nullptr, nullptr, data, &dataLength),
              ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "/dev/ttyUSB1");
    nameLength = dataLength = 256;
    EXPECT_EQ(RegEnumValueA(key, 2, name, &nameLength, nullptr, nullptr, data, &dataLength),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
