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

// Each test builds a PortFixture first, because its constructor sets the environment that points
// the registry at the fixture's directories, and then opens the serial port key through the
// Win32-style calls. ReadKey makes the whole round of open, enumerate and close, and returns the
// values in enumeration order, so a test can compare names, data and order at once. The last test
// calls the enumeration itself to control the buffer sizes.
constexpr const char* kKey = "Hardware\\DeviceMap\\SerialComm";

// name, data of every value, or nullopt when the key does not open.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadKey(const char* subKey = kKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> values;
    // The walk ends on ERROR_NO_MORE_ITEMS; another error is recorded as a failure and the next
    // index is tried.
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[256];
        // The lengths go in as buffer sizes and come back as value lengths, so they are set anew
        // for each index.
        DWORD nameLength = sizeof(name), dataLength = sizeof(data), type = 0;
        const LONG result =
            RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        // The length counts the closing NUL: "/dev/ttyUSB2" has 12 characters and reports 13.
        EXPECT_EQ(dataLength, std::string(reinterpret_cast<char*>(data)).size() + 1);
        values.emplace_back(name, reinterpret_cast<char*>(data));
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    return values;
}

// The values are the port list's: the data is what the list shows, the name the device's own.
TEST(SerialCommKey, HoldsThePortListWithTheDevicesOwnNames) {
    PortFixture ports;
    ports.MakeTtyClass();
    // Ports are added out of order on purpose. The expected list has ttyUSB2 before ttyUSB10,
    // where a plain text comparison would put '1' before '2'.
    ports.AddTty("ttyUSB10");
    ports.AddTty("ttyUSB2");
    ports.AddTty("ttyS0", true, 0);  // legacy port without a UART: left out
    Pty second, first;
    ports.LinkPort("b-meter", second.Path());
    ports.LinkPort("a-meter", first.Path());
    ports.LinkPort("file", "/etc/hostname");  // not a port: left out

    const auto values = ReadKey();
    ASSERT_TRUE(values);
    EXPECT_EQ(*values,
              (std::vector<std::pair<std::string, std::string>>{{"a-meter", "a-meter"},
                                                                {"b-meter", "b-meter"},
                                                                {"ttyUSB2", "/dev/ttyUSB2"},
                                                                {"ttyUSB10", "/dev/ttyUSB10"}}));
}

TEST(SerialCommKey, OpensWhenEitherSourceCanBeRead) {
    {
        // Each fixture has its own block, so its environment is gone before the next one is set
        // up.
        PortFixture nothing;
        EXPECT_FALSE(ReadKey());
    }
    {
        PortFixture onlyClass;
        onlyClass.MakeTtyClass();
        const auto values = ReadKey();
        ASSERT_TRUE(values);
        // An empty list is not nullopt: the key opened and held no values.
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
    // The failed open must leave the handle as it was set above.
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
    // The third case fits exactly: 12 characters and the NUL make 13.
    const Case cases[] = {
        {256, 8, ERROR_MORE_DATA, ""},  // "/dev/ttyUSB0" needs 13 bytes
        {4, 256, ERROR_MORE_DATA, ""},  // "ttyUSB0" needs 8
        {256, 13, ERROR_SUCCESS, "/dev/ttyUSB0"},
    };
    for (const Case& c : cases) {
        // Both buffers start with old text, so an expected "" proves that the failed call emptied
        // the data.
        char name[256] = "x";
        BYTE data[256] = "stale";
        DWORD nameLength = c.nameSize, dataLength = c.dataSize;
        EXPECT_EQ(RegEnumValueA(key, 0, name, &nameLength, nullptr, nullptr, data, &dataLength),
                  c.result);
        EXPECT_STREQ(reinterpret_cast<char*>(data), c.data);
        // The needed length is checked just for the 8-byte data buffer; in the second case it is
        // the name that does not fit.
        if (c.result == ERROR_MORE_DATA && c.dataSize < 13) {
            EXPECT_EQ(dataLength, 13u);
        }
    }
    char name[256];
    BYTE data[256];
    DWORD nameLength = 256, dataLength = 256;
    // The failures at index 0 must not disturb the value at index 1.
    EXPECT_EQ(RegEnumValueA(key, 1, name, &nameLength, nullptr, nullptr, data, &dataLength),
              ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "/dev/ttyUSB1");
    nameLength = dataLength = 256;
    EXPECT_EQ(RegEnumValueA(key, 2, name, &nameLength, nullptr, nullptr, data, &dataLength),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
