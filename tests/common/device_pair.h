// A real serial device and a second one joined to it by a cable, for the tests that also
// run on real drivers (scripts/test-drivers.sh sets them up in a guest):
//   KORVANE_TEST_DEVICE      the device the code under test opens, e.g. /dev/ttyUSB1
//   KORVANE_TEST_FAR_DEVICE  the device at the cable's other end, which the test plays
//   KORVANE_TEST_UNPLUG, KORVANE_TEST_REPLUG
//                            shell commands that pull the first device and plug it back,
//                            each returning once its device node has gone or come back
// Without the first two the tests that take a device skip themselves; without the last
// two, so do those that unplug it.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "tests/common/pty_pair.h"

namespace korvane::testsupport {

class DevicePair : public FarEnd {
public:
    static bool Available() { return Env("KORVANE_TEST_DEVICE") && Env("KORVANE_TEST_FAR_DEVICE"); }
    static bool CanUnplug() { return Env("KORVANE_TEST_UNPLUG") && Env("KORVANE_TEST_REPLUG"); }

    // The far end raw and fast (the cable carries bytes whatever the speeds), with nothing
    // left over from an earlier test on either side of it.
    DevicePair() : m_path(Env("KORVANE_TEST_DEVICE") ? Env("KORVANE_TEST_DEVICE") : "") {
        const char* far = Env("KORVANE_TEST_FAR_DEVICE");
        m_far = far ? ::open(far, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (m_far < 0)
            throw std::system_error(errno, std::generic_category(),
                                    std::string("cannot open the far device ") + (far ? far : ""));
        termios raw{};
        ::tcgetattr(m_far, &raw);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B115200);
        raw.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(m_far, TCSANOW, &raw);
        while (!Receive(4096, milliseconds(100)).empty()) {
        }
    }
    ~DevicePair() {
        if (m_unplugged)
            Replug();
    }

    const std::string& Path() const { return m_path; }

    // The driver's own buffers are out of the test's reach.
    int TerminalInQueue() const { return 0; }

    // Pulls the device: what an unplugged adapter is.
    void HangUp() {
        m_unplugged = true;
        Run("KORVANE_TEST_UNPLUG");
    }
    void Replug() {
        m_unplugged = false;
        Run("KORVANE_TEST_REPLUG");
    }

private:
    static const char* Env(const char* name) {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    }
    static void Run(const char* name) {
        const char* command = Env(name);
        if (!command || std::system(command) != 0)
            throw std::runtime_error(std::string(name) + " failed");
    }

    std::string m_path;
    bool m_unplugged = false;
};

}  // namespace korvane::testsupport
