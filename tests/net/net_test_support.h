// Servers on the loopback interface for the network port tests: the simulated meter on a
// pseudo-terminal, ser2net serving that terminal (raw or RFC 2217), and the Modbus TCP
// gateway of modbus_tcp_gateway.py in front of it. Each is a child process that ends with
// its object. A relay in front of any of them resets a connection in the middle of a reply.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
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

// Whether something listens at the loopback port within the time, as the kernel shows it: a
// trial connection would be one the server serves (ser2net serves one at a time, and takes
// its terminal for it), just before the test's own.
inline bool Listens(int port, milliseconds timeout = milliseconds(10000)) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (address == local && state == "0A")
                return true;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// Keeps a loopback port from being handed to anyone else while its server is down: bound,
// not listening, so a connect there is still refused, and with SO_REUSEADDR, so the server
// (which takes it too) binds it again while it is held.
class PortHold {
public:
    explicit PortHold(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("port " + std::to_string(port) + " cannot be held");
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold() { ::close(m_fd); }

private:
    int m_fd;
};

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

    // Takes the next connection and waits for its first bytes, which it never answers: the
    // client then waits for an answer. False when none came in time.
    bool AwaitFirstBytes(std::chrono::milliseconds within) {
        const int wait = static_cast<int>(within.count());
        pollfd listening{m_listen, POLLIN, 0};
        if (::poll(&listening, 1, wait) != 1)
            return false;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return false;
        m_fill.push_back(fd);
        pollfd accepted{fd, POLLIN, 0};
        return ::poll(&accepted, 1, wait) == 1;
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
    // The server ends, and its connections with it: killed, or asked to end (SIGTERM).
    void Stop(int signal = SIGKILL) { m_process->Stop(signal); }
    int Port() const { return m_port; }

private:
    testsupport::TempDir m_dir;
    int m_port;
    std::string m_config;
    std::unique_ptr<ChildProcess> m_process;
};

// Runs ip (iproute2) with args; true when it succeeded.
inline bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    try {
        return ChildProcess(args).Finish().exit_code == 0;
    } catch (const std::runtime_error&) {
        return false;  // not installed
    }
}

// While it lives, puts this thread (and the children it starts) in a network of its own
// with its loopback up, whose link the test may cut; Entered() is false without the right
// to. An address beside 127.0.0.1 makes the network count as configured for name lookups
// (AI_ADDRCONFIG). Its end brings the thread back, so that the tests after it in the same
// process have the machine's network again.
class OwnNetwork {
public:
    OwnNetwork() : m_home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        m_entered = m_home >= 0 && ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
        m_entered = m_entered && Ip({"addr", "add", "10.255.255.1/32", "dev", "lo"}) &&
                    Ip({"link", "set", "lo", "up"});
    }
    ~OwnNetwork() {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    bool Entered() const { return m_entered; }

private:
    int m_home;
    bool m_entered = false;
};

#ifdef KORVANE_MODBUS_GATEWAY
// The Modbus TCP gateway of the tests in front of the terminal.
class ModbusGateway {
public:
    // On port, or on a free one.
    explicit ModbusGateway(const std::string& terminal, std::vector<std::string> options = {},
                           int port = 0)
        : m_process([&] {
              std::vector<std::string> argv = {KORVANE_PYTHON, KORVANE_MODBUS_GATEWAY,
                                               "--line",       terminal,
                                               "--port",       std::to_string(port)};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }()) {
        const std::string ready = m_process.ReadLine();
        if (ready.rfind("ready ", 0) != 0)
            throw std::runtime_error("the gateway did not start: " + m_process.Log());
        m_port = std::stoi(ready.substr(6));
    }
    std::string Url() const { return "modbus-tcp://127.0.0.1:" + std::to_string(m_port); }
    int Port() const { return m_port; }
    // The gateway ends, and its connection with it.
    void Stop(int signal = SIGKILL) { m_process.Stop(signal); }

private:
    ChildProcess m_process;
    int m_port = 0;
};

#endif

// A relay on a loopback port in front of a server, one client at a time. Told to, it
// passes only the first bytes of the server's next answer and then resets the client's
// connection (a close with a zero linger sends RST), as a link that breaks while a reply
// is on its way; the next client is relayed afresh.
class ResettingRelay {
public:
    explicit ResettingRelay(int serverPort) : m_serverPort(serverPort) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, Sockaddr(address), sizeof address) != 0 ||
            ::listen(m_listen, 4) != 0 ||
            ::getsockname(m_listen, Sockaddr(address), &length) != 0 ||
            ::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("no relay");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ResettingRelay(const ResettingRelay&) = delete;
    ResettingRelay& operator=(const ResettingRelay&) = delete;
    ~ResettingRelay() {
        const char stop = 0;
        (void)!::write(m_wake[1], &stop, 1);
        m_thread.join();
        for (int fd : {m_listen, m_wake[0], m_wake[1]})
            ::close(fd);
    }
    std::string Url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }
    // The server's next answer reaches the client cut after keep bytes, then the reset.
    void ResetAfter(std::size_t keep) {
        m_keep = keep;
        m_armed = true;
    }
    // How many connections it has reset.
    int Resets() const { return m_resets; }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }
    static sockaddr* Sockaddr(sockaddr_in& address) {
        return reinterpret_cast<sockaddr*>(&address);
    }

    void Run() {
        for (;;) {
            pollfd p[2] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno == EINTR)
                continue;
            if (p[0].revents)
                return;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = Loopback(m_serverPort);
            const bool ended = server >= 0 &&
                               ::connect(server, Sockaddr(address), sizeof address) == 0 &&
                               Relay(client, server);
            ::close(server);
            ::close(client);
            if (ended)
                return;
        }
    }

    // Passes bytes both ways until a side closes or the connection is reset (false), or
    // the relay is to end (true).
    bool Relay(int client, int server) {
        for (;;) {
            pollfd p[3] = {{m_wake[0], POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (p[0].revents)
                return true;
            for (int side : {1, 2}) {
                if (!p[side].revents)
                    continue;
                std::uint8_t bytes[512];
                const ssize_t n = ::recv(p[side].fd, bytes, sizeof bytes, 0);
                if (n <= 0)
                    return false;
                const int to = side == 1 ? server : client;
                const bool cut = side == 2 && m_armed.exchange(false);
                const std::size_t pass =
                    cut ? std::min(m_keep.load(), static_cast<std::size_t>(n)) : n;
                if (::send(to, bytes, pass, MSG_NOSIGNAL) != static_cast<ssize_t>(pass))
                    return false;
                if (cut) {
                    const linger reset{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ++m_resets;
                    return false;
                }
            }
        }
    }

    int m_serverPort;
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_armed{false};
    std::atomic<std::size_t> m_keep{0};
    std::atomic<int> m_resets{0};
    std::thread m_thread;
};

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
