// Servers on the loopback interface for the network port tests: the simulated meter on a
// pseudo-terminal, ser2net serving that terminal (raw or RFC 2217), and the Modbus TCP
// gateway of modbus_tcp_gateway.py in front of it. Each is a child process that ends with
// its object.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/common/temp_dir.h"

namespace korvane::nettest {

using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::Finished;

// A port that nothing listens on now (the system's choice for an ephemeral bind).
inline int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether something accepts connections at the port within the time.
inline bool Listens(int port, milliseconds timeout = milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// A loopback listener that never accepts. Its queue completes a connection or two, which
// then hear nothing (an RFC 2217 server that never answers); once Fill has taken up the
// queue, a further connect is not answered at all (a server that does not answer the
// connect), deterministically, unlike an address that nothing routes to.
class SilentListener {
public:
    SilentListener() : m_listen(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 ||
            ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 0) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        for (int fd : m_fill)
            ::close(fd);
        ::close(m_listen);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string Url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }

    // Connects until one is left unanswered; false when the queue never fills.
    bool Fill() {
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(m_port));
            m_fill.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                continue;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0)
                return true;
        }
        return false;
    }

private:
    int m_listen;
    int m_port = 0;
    std::vector<int> m_fill;
};

#ifdef KORVANE_METER_SIM
// The simulated meter on a terminal of its own; its log (stderr) tells the line settings
// that reached the terminal.
class Meter {
public:
    explicit Meter(std::vector<std::string> options = {})
        : m_process([&] {
              std::vector<std::string> argv = {KORVANE_METER_SIM, "--no-link", "--rate", "0"};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }()),
          m_terminal(m_process.ReadLine()) {
        if (m_terminal.empty())
            throw std::runtime_error("the simulated meter did not start: " + m_process.Log());
    }
    const std::string& Terminal() const { return m_terminal; }
    std::string Log() const { return m_process.Log(); }

private:
    ChildProcess m_process;
    std::string m_terminal;
};
#endif

// ser2net serving the terminal on a loopback port, in raw mode or as an RFC 2217 server.
class Ser2net {
public:
    enum class Mode { kRaw, kRfc2217 };

    // On port, or on a free one.
    Ser2net(Mode mode, const std::string& terminal, int port = 0)
        : m_port(port ? port : FreeTcpPort()), m_config(m_dir.path() + "/ser2net.yaml") {
        std::ofstream(m_config) << "connection: &meter\n"
                                << "  accepter: "
                                << (mode == Mode::kRfc2217 ? "telnet(rfc2217),tcp" : "tcp")
                                << ",127.0.0.1," << m_port << "\n"
                                << "  connector: serialdev," << terminal << ",9600n81,local\n";
        m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ser2net", "-n", "-d", "-c", m_config});
        if (!Listens(m_port))
            throw std::runtime_error("ser2net did not start: " + m_process->Log());
    }
    std::string Url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }
    // The server ends, and its connections with it.
    void Stop() { m_process->Stop(SIGKILL); }
    int Port() const { return m_port; }

private:
    testsupport::TempDir m_dir;
    int m_port;
    std::string m_config;
    std::unique_ptr<ChildProcess> m_process;
};

#ifdef KORVANE_MODBUS_GATEWAY
// The Modbus TCP gateway of the tests in front of the terminal.
class ModbusGateway {
public:
    explicit ModbusGateway(const std::string& terminal, std::vector<std::string> options = {})
        : m_process([&] {
              std::vector<std::string> argv = {KORVANE_PYTHON, KORVANE_MODBUS_GATEWAY, "--line",
                                               terminal};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }()) {
        const std::string ready = m_process.ReadLine();
        if (ready.rfind("ready ", 0) != 0)
            throw std::runtime_error("the gateway did not start: " + m_process.Log());
        m_port = std::stoi(ready.substr(6));
    }
    std::string Url() const { return "modbus-tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    ChildProcess m_process;
    int m_port = 0;
};

#endif

#ifdef KORVANE_CLI
inline Finished RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), KORVANE_CLI);
    return ChildProcess(args).Finish();
}

inline std::string Describe(const Finished& ran) {
    return "exit " + std::to_string(ran.exit_code) + "\nstdout: " + ran.out +
           "\nstderr: " + ran.err;
}
#endif

}  // namespace korvane::nettest
