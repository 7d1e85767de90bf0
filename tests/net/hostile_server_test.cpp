// The network transports against servers of the test's own that misbehave in the ways a
// real network does: nothing listening, a reset in the middle of a reply, a slow answer,
// an RFC 2217 server that ignores a baud change, does not answer modem-line control or
// sends IAC bytes inside data, and a Modbus TCP gateway's late answer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meter/frame_codec.h"
#include "platform/comm/net/network_port.h"
#include "platform/comm/net/resolve.h"
#include "platform/comm/port_open.h"
#include "platform/win32/win32.h"
#include "tests/net/net_test_support.h"

namespace korvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253;

// Up to count bytes from fd within the time.
Bytes Receive(int fd, std::size_t count, milliseconds timeout = milliseconds(2000)) {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        const auto left =
            std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        std::uint8_t b[256];
        const ssize_t n = ::recv(fd, b, std::min(sizeof b, count - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), b, b + n);
    }
    return bytes;
}

// What comes next, as soon as anything does; empty when nothing comes in time or the peer
// has gone.
Bytes ReceiveSome(int fd, milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return {};
    std::uint8_t b[512];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    return n > 0 ? Bytes(b, b + n) : Bytes{};
}

void SendAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// A server on a loopback port that serves each connection with the test's function, on a
// thread of its own, until it goes.
class Server {
public:
    explicit Server(std::function<void(int)> serve) : m_serve(std::move(serve)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 4) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback server");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~Server() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    std::string Url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            m_serve(fd);
            ::close(fd);
        }
    }

    std::function<void(int)> m_serve;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A handle on a network port whose reads return once bytes have come, or after a second.
HANDLE Open(const std::string& url) {
    HANDLE h = CreateFileA(url.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 1000, 0, 0};
        SetCommTimeouts(h, &t);
    }
    return h;
}

Bytes Read(HANDLE h, DWORD size) {
    Bytes bytes(size);
    DWORD got = 0;
    if (!ReadFile(h, bytes.data(), size, &got, nullptr))
        return {};
    bytes.resize(got);
    return bytes;
}

bool Write(HANDLE h, const Bytes& bytes) {
    DWORD written = 0;
    return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

bool SetLine(HANDLE h, DWORD baud, BYTE parity = NOPARITY) {
    DCB dcb{};
    GetCommState(h, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(h, &dcb);
}

const Bytes kRequest = {0x01, 0x04, 0x01, 0x00, 0x00, 0x02, 0x70, 0x37};
const Bytes kReply = {0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66, 0xC5, 0x84};

TEST(NetworkServer, NothingListeningIsAnOpenFailureNamedAsSuch) {
    std::string url;
    {
        Server gone([](int) {});
        url = gone.Url("tcp");
    }
    EXPECT_EQ(Open(url), INVALID_HANDLE_VALUE);
    const PortOpenFailure failure = LastPortOpenFailure();
    EXPECT_EQ(failure.cause, PortOpenCause::kNetwork);
    EXPECT_NE(PortOpenFailureText(failure).find(url.substr(6) + " refused the connection"),
              std::string::npos)
        << PortOpenFailureText(failure);
}

TEST(NetworkServer, AResetInTheMiddleOfAReplyKeepsItsBytesThenTheDeviceIsGone) {
    Server server([](int fd) {
        if (Receive(fd, kRequest.size()) != kRequest)
            return;
        SendAll(fd, Bytes(kReply.begin(), kReply.begin() + 4));
        linger reset{1, 0};  // a close that resets
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    HANDLE h = Open(server.Url("tcp"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(h, kRequest));
    EXPECT_EQ(Read(h, 9), Bytes(kReply.begin(), kReply.begin() + 4));
    DWORD got = 0;
    std::uint8_t more[9];
    EXPECT_FALSE(ReadFile(h, more, sizeof more, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
    DWORD errors = 0;
    EXPECT_FALSE(ClearCommError(h, &errors, nullptr));
    CloseHandle(h);
}

TEST(NetworkServer, ASlowServersBytesAllComeInOrder) {
    Server server([](int fd) {
        if (Receive(fd, kRequest.size()) != kRequest)
            return;
        for (std::uint8_t b : kReply) {
            std::this_thread::sleep_for(milliseconds(40));
            SendAll(fd, {b});
        }
        Receive(fd, 1);  // until the port closes
    });
    HANDLE h = Open(server.Url("tcp"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(h, kRequest));
    Bytes got;
    for (int i = 0; i < 20 && got.size() < kReply.size(); ++i) {
        const Bytes piece = Read(h, static_cast<DWORD>(kReply.size() - got.size()));
        got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(got, kReply);
    CloseHandle(h);
}

TEST(NetworkServer, AServerThatNeverStopsSendingIsHeldBackNotHeldInMemory) {
    constexpr std::size_t kEndless = 64 << 20;  // far more than any queue should hold
    std::atomic<std::size_t> sent{0};
    Server server([&](int fd) {
        const Bytes noise(64 * 1024, 0x55);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sent < kEndless && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return;  // the port has closed
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    });
    HANDLE h = Open(server.Url("tcp"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Each call returns with what it could take, and what waits for the reader stays small
    // however long the flood goes on.
    EXPECT_EQ(Read(h, 9), Bytes(9, 0x55));
    DWORD most = 0;
    for (int i = 0; i < 50; ++i) {
        DWORD errors = 0;
        COMSTAT stat{};
        ASSERT_TRUE(ClearCommError(h, &errors, &stat));
        most = std::max(most, stat.cbInQue);
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_LE(most, 1u << 20);
    EXPECT_LT(sent.load(), kEndless);
    CloseHandle(h);
}

// An RFC 2217 server: agrees to the COM-PORT option, answers each setting with what
// answer returns (nullopt: no answer), and hands data (unescaped) to data, whose return
// goes back as it stands.
struct Rfc2217Script {
    std::function<std::optional<std::uint32_t>(std::uint8_t command, std::uint32_t value)> answer;
    std::function<Bytes(const Bytes&)> data = [](const Bytes&) { return Bytes{}; };
    bool agree = true;
};

void ServeRfc2217(int fd, const Rfc2217Script& script) {
    Bytes in;
    for (;;) {
        const Bytes piece = ReceiveSome(fd, milliseconds(3000));
        if (piece.empty())
            return;
        in.insert(in.end(), piece.begin(), piece.end());
        Bytes data;
        std::size_t i = 0;
        while (i < in.size()) {
            if (in[i] != kIac) {
                data.push_back(in[i++]);
                continue;
            }
            if (i + 1 >= in.size())
                break;
            const std::uint8_t verb = in[i + 1];
            if (verb == kIac) {
                data.push_back(kIac);
                i += 2;
            } else if (verb >= kWill && verb <= 254) {
                if (i + 2 >= in.size())
                    break;
                if (verb == kWill && in[i + 2] == 44 && script.agree)
                    SendAll(fd, {kIac, kDo, 44});
                i += 3;
            } else if (verb == kSb) {
                std::size_t end = i + 2;
                while (end + 1 < in.size() && !(in[end] == kIac && in[end + 1] == kSe))
                    ++end;
                if (end + 1 >= in.size())
                    break;
                const Bytes sub(in.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                in.begin() + static_cast<std::ptrdiff_t>(end));
                if (sub.size() >= 3 && sub[0] == 44) {
                    std::uint32_t value = 0;
                    for (std::size_t k = 2; k < sub.size(); ++k)
                        value = value << 8 | sub[k];
                    if (auto answer = script.answer(sub[1], value)) {
                        Bytes reply = {kIac, kSb, 44, static_cast<std::uint8_t>(sub[1] + 100)};
                        for (std::size_t k = sub.size() - 2; k-- > 0;)
                            reply.push_back(static_cast<std::uint8_t>(*answer >> (8 * k)));
                        reply.insert(reply.end(), {kIac, kSe});
                        SendAll(fd, reply);
                    }
                }
                i = end + 2;
            } else {
                i += 2;
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
        if (!data.empty()) {
            if (const Bytes out = script.data(data); !out.empty())
                SendAll(fd, out);
        }
    }
}

// Answers every setting as asked, and no modem-line control at all (command 5).
std::optional<std::uint32_t> Obliging(std::uint8_t command, std::uint32_t value) {
    if (command == 5)
        return std::nullopt;
    return value;
}

TEST(Rfc2217Server, TheLineIsSetWithoutAModemLineAnswerAndABaudChangeIgnoredFails) {
    std::mutex mutex;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> asked;
    Server server([&](int fd) {
        ServeRfc2217(fd, {[&](std::uint8_t command, std::uint32_t value) {
                         std::lock_guard lock(mutex);
                         asked.emplace_back(command, value);
                         // A server that keeps its line at 9600 whatever it is asked.
                         return command == 1 ? std::optional<std::uint32_t>(9600)
                                             : Obliging(command, value);
                     }});
    });
    HANDLE h = Open(server.Url("rfc2217"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << PortOpenFailureText(LastPortOpenFailure());
    EXPECT_TRUE(SetLine(h, 9600, ODDPARITY)) << PortOpenFailureText(LastPortOpenFailure());
    // The modem-line commands are not waited for: the server may take them after the port
    // has its answers.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(mutex);
            if (asked.size() >= 6)
                break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    {
        std::lock_guard lock(mutex);
        const std::vector<std::pair<std::uint8_t, std::uint32_t>> first = {
            {1, 9600}, {2, 8}, {3, 2}, {4, 1}, {5, 8}, {5, 11}};
        EXPECT_EQ(asked, first);  // odd parity is 2 on the wire; DTR on 8, RTS on 11
        asked.clear();
    }
    EXPECT_FALSE(SetLine(h, 2400, ODDPARITY));
    EXPECT_EQ(PortOpenFailureText(LastPortOpenFailure()),
              server.Url("rfc2217").substr(10) + " did not take baud rate 2400 (it answered 9600)");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{1, 2400}}));
    }
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);  // the port's settings stay those of its line
    CloseHandle(h);
}

TEST(Rfc2217Server, ASettingNeverAnsweredFailsWithinItsTime) {
    Server server([](int fd) {
        ServeRfc2217(fd, {[](std::uint8_t command, std::uint32_t value) {
                         return command == 3 ? std::nullopt : Obliging(command, value);
                     }});
    });
    HANDLE h = Open(server.Url("rfc2217"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetLine(h, 9600));
    EXPECT_NE(PortOpenFailureText(LastPortOpenFailure())
                  .find("did not answer the parity setting within 1 s"),
              std::string::npos);
    CloseHandle(h);
}

TEST(Rfc2217Server, AServerThatDoesNotSpeakItIsNamedAtTheOpen) {
    struct Case {
        bool agree;  // false: it says DONT; without a server loop: silent
        bool silent;
        const char* text;
    };
    const Case cases[] = {
        {false, false, "refused RFC 2217's COM-PORT option"},
        {true, true, "does not answer as an RFC 2217 server"},
    };
    for (const Case& c : cases) {
        Server server([&](int fd) {
            if (c.silent) {
                Receive(fd, 4096, milliseconds(1500));
                return;
            }
            const Bytes offer = Receive(fd, 9);
            SendAll(fd, {kIac, 254, 44});  // DONT
            Receive(fd, 1);
        });
        EXPECT_EQ(Open(server.Url("rfc2217")), INVALID_HANDLE_VALUE);
        const PortOpenFailure failure = LastPortOpenFailure();
        EXPECT_EQ(failure.cause, PortOpenCause::kNetwork);
        EXPECT_NE(failure.detail.find(c.text), std::string::npos) << failure.detail;
    }
}

TEST(Rfc2217Server, IacBytesInsideDataAreEscapedBothWays) {
    std::mutex mutex;
    Bytes heard;
    Server server([&](int fd) {
        Rfc2217Script script{&Obliging};
        script.data = [&](const Bytes& data) {
            std::lock_guard lock(mutex);
            heard.insert(heard.end(), data.begin(), data.end());
            // The reply with an IAC in data, and a notification in the middle of it.
            return Bytes{0x01, kIac, kIac, kIac, kSb, 44, 107, 0x30, kIac, kSe, 0x02, kIac, kIac};
        };
        ServeRfc2217(fd, script);
    });
    HANDLE h = Open(server.Url("rfc2217"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetLine(h, 9600));
    ASSERT_TRUE(Write(h, {0x10, 0xFF, 0x20}));
    EXPECT_EQ(Read(h, 4), (Bytes{0x01, 0xFF, 0x02, 0xFF}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (Bytes{0x10, 0xFF, 0x20}));  // the server unescaped one 0xFF
    CloseHandle(h);
}

TEST(ModbusTcpServer, AnAnswerToAnEarlierRequestIsDroppedAndOneFrameArrives) {
    std::mutex mutex;
    Bytes heard;
    Server server([&](int fd) {
        const Bytes request = Receive(fd, 12);
        {
            std::lock_guard lock(mutex);
            heard = request;
        }
        if (request.size() != 12)
            return;
        const std::uint8_t tid_hi = request[0], tid_lo = request[1];
        // First a late answer to a request before (another transaction), then the answer.
        SendAll(fd, {tid_hi, static_cast<std::uint8_t>(tid_lo - 1), 0, 0, 0, 3, 1, 0x84, 0x02});
        SendAll(fd, {tid_hi, tid_lo, 0, 0, 0, 7, 1, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66});
        Receive(fd, 1);
    });
    HANDLE h = Open(server.Url("modbus-tcp"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The frame in two writes: it goes as one request once it is whole.
    ASSERT_TRUE(Write(h, Bytes(kRequest.begin(), kRequest.begin() + 3)));
    ASSERT_TRUE(Write(h, Bytes(kRequest.begin() + 3, kRequest.end())));
    EXPECT_EQ(Read(h, 64), kReply);  // the RTU frame, its CRC made here
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(heard.size(), 12u);
        EXPECT_EQ(Bytes(heard.begin() + 2, heard.end()),
                  (Bytes{0, 0, 0, 6, 1, 0x04, 0x01, 0x00, 0x00, 0x02}));
    }
    CloseHandle(h);
}

// What an open on a thread of its own under cancel came to: the failure's text, or empty
// when the port opened and took its line settings.
std::string OpenUnder(const NetworkOpenCancel& cancel, const std::string& url) {
    std::string failure;
    std::thread opener([&] {
        const NetworkOpenCancel::Scope scope(cancel);
        HANDLE h = Open(url);
        if (h != INVALID_HANDLE_VALUE && SetLine(h, 9600))
            return CloseHandle(h), void();
        failure = PortOpenFailureText(LastPortOpenFailure());
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    });
    opener.join();
    return failure;
}

TEST(NetworkOpenCancel, EndsTheOpenAtEveryStepItWaitsInAndOnlyThatOneUntilReset) {
    nettest::SilentListener unanswered;
    ASSERT_TRUE(unanswered.Fill());
    nettest::SilentListener silent;
    Server settingsUnanswered([](int fd) {
        ServeRfc2217(fd, {[](std::uint8_t, std::uint32_t) { return std::nullopt; }});
    });
    Server live([](int fd) { Receive(fd, 1, milliseconds(3000)); });
    struct Case {
        const char* step;
        std::string url;
    };
    // Each of them would otherwise end by itself, after its own time, in its own words.
    const Case cases[] = {
        {"the connect", unanswered.Url("tcp")},
        {"the server's first answer", silent.Url("rfc2217")},
        {"the line settings' answers", settingsUnanswered.Url("rfc2217")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        NetworkOpenCancel cancel;
        std::string failure;
        std::thread opener([&] { failure = OpenUnder(cancel, c.url); });
        std::this_thread::sleep_for(milliseconds(200));
        cancel.Cancel();
        opener.join();
        EXPECT_NE(failure.find("was given up"), std::string::npos) << failure;

        // Given up, it holds the next open under it too, and no other.
        EXPECT_NE(OpenUnder(cancel, live.Url("tcp")).find("was given up"), std::string::npos);
        HANDLE other = Open(live.Url("tcp"));
        EXPECT_NE(other, INVALID_HANDLE_VALUE) << PortOpenFailureText(LastPortOpenFailure());
        if (other != INVALID_HANDLE_VALUE)
            CloseHandle(other);
        cancel.Reset();
        EXPECT_EQ(OpenUnder(cancel, live.Url("tcp")), "");
    }
}

TEST(NetworkOpenCancel, ANameIsLookedUpOnItsOwnThreadAndConnected) {
    Server live([](int fd) { Receive(fd, 1, milliseconds(3000)); });
    const std::string url = live.Url("tcp");
    NetworkOpenCancel cancel;
    EXPECT_EQ(OpenUnder(cancel, "tcp://localhost" + url.substr(url.rfind(':'))), "");
}

// A resolver that answers every name with the loopback address, once the test lets it.
struct HeldResolver {
    static inline std::mutex mutex;
    static inline std::condition_variable released;
    static inline bool answering = false;
    static inline int running = 0;

    static int Lookup(const char*, const char* service, const addrinfo* hints, addrinfo** found) {
        std::unique_lock lock(mutex);
        ++running;
        released.wait(lock, [] { return answering; });
        --running;
        released.notify_all();
        return getaddrinfo("127.0.0.1", service, hints, found);
    }
    static void Hold() {
        std::lock_guard lock(mutex);
        answering = false;
    }
    static void Answer() {
        std::unique_lock lock(mutex);
        answering = true;
        released.notify_all();
        released.wait(lock, [] { return running == 0; });
    }
};

TEST(NetworkOpenCancel, ALookupThatHangsIsGivenUpOrTimedOutAndItsLateAnswerIsLetGo) {
    Server live([](int fd) { Receive(fd, 1, milliseconds(3000)); });
    const std::string url = live.Url("tcp");
    const std::string port = url.substr(url.rfind(':') + 1);
    const std::string named = "tcp://meter.example:" + port;
    HeldResolver::Hold();
    const auto previous = net::SetNameLookup(&HeldResolver::Lookup);

    NetworkOpenCancel cancel;
    std::string failure;
    std::thread opener([&] { failure = OpenUnder(cancel, named); });
    std::this_thread::sleep_for(milliseconds(200));
    cancel.Cancel();
    opener.join();
    EXPECT_NE(failure.find("was given up"), std::string::npos) << failure;
    // Not given up, it ends at the connect's time-out all the same.
    EXPECT_EQ(OpenUnder(NetworkOpenCancel(), named),
              "meter.example could not be looked up within 3 s (the name service did not answer)");

    // The answers that come after nobody waits for them go with their lookups (the sanitizer
    // builds would see a leak or a use after the free); a name answered opens.
    HeldResolver::Answer();
    EXPECT_EQ(OpenUnder(NetworkOpenCancel(), named), "");
    net::SetNameLookup(previous);
}

TEST(ModbusTcpServer, AFragmentThatBeganNoFrameDoesNotHoldTheNextRequestBack) {
    std::mutex mutex;
    Bytes heard;
    std::atomic<bool> done{false};
    Server server([&](int fd) {
        const Bytes request = Receive(fd, 12);
        std::lock_guard lock(mutex);
        heard = request;
        done = true;
    });
    HANDLE h = Open(server.Url("modbus-tcp"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(h, {0x01, 0x02}));  // half a frame on the raw line
    ASSERT_TRUE(Write(h, kRequest));      // then a meter command
    for (int i = 0; i < 400 && !done; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    CloseHandle(h);
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 12u);
    EXPECT_EQ(Bytes(heard.begin() + 2, heard.end()),
              (Bytes{0, 0, 0, 6, 1, 0x04, 0x01, 0x00, 0x00, 0x02}));
}

}  // namespace
}  // namespace korvane::platform
