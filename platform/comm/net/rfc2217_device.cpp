// rfc2217://HOST:PORT: a serial server that speaks Telnet with the COM-PORT-OPTION of
// RFC 2217, so the port's settings reach the server's line.
//
// At the connect the port offers the option (and binary transmission both ways) and wants
// the server's agreement. Every change of baud rate, data size, parity or stop bits is sent
// and waits for the server's answer, which must name the value asked for: a server that
// keeps its line as it was, or does not answer, fails the change, so nothing is sent at
// settings the line does not have. Modem-line control and purges are sent without waiting:
// servers on a line without modem lines do not answer them. A data byte 0xFF goes doubled
// (IAC IAC) both ways.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/comm/net/network_device.h"

namespace korvane::platform {
namespace {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kOptBinary = 0, kOptSuppressGoAhead = 3, kOptComPort = 44;
// COM-PORT-OPTION commands from the client; the server answers each with 100 added.
constexpr std::uint8_t kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                       kSetControl = 5, kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;
// How long a server may take over an answer.
constexpr std::chrono::milliseconds kAnswerTime{1000};

std::uint8_t ParityValue(BYTE parity) {
    // NOPARITY..SPACEPARITY are 0..4; the option counts from 1 in the same order (none, odd,
    // even, mark, space).
    return static_cast<std::uint8_t>(parity + 1);
}

std::uint8_t StopValue(BYTE stopBits) {
    return stopBits == ONESTOPBIT ? 1 : stopBits == TWOSTOPBITS ? 2 : 3;
}

const char* SettingName(std::uint8_t command) {
    switch (command) {
        case kSetBaud:
            return "baud rate";
        case kSetDataSize:
            return "data size";
        case kSetParity:
            return "parity";
        default:
            return "stop bits";
    }
}

std::uint32_t ValueOf(std::span<const std::uint8_t> value) {
    std::uint32_t n = 0;
    for (std::uint8_t b : value)
        n = n << 8 | b;
    return n;
}

class Rfc2217Device : public net::NetworkDevice {
private:
    enum class Parse { kData, kIac, kOption, kSub, kSubIac };

    DWORD Start() override {
        Negotiate(kWill, kOptBinary);
        Negotiate(kDo, kOptBinary);
        Negotiate(kWill, kOptComPort);
        if (!AwaitReply(kAnswerTime, [this] { return m_comPort.has_value(); }))
            return Refuse(Address().Text() +
                          " does not answer as an RFC 2217 server (no reply to the COM-PORT "
                          "option within 1 s); is it in raw mode? then use tcp://");
        if (!*m_comPort)
            return Refuse(Address().Text() + " refused RFC 2217's COM-PORT option");
        return ERROR_SUCCESS;
    }

    DWORD ApplyState(const DCB& kept, const DCB& dcb) override {
        // Each setting that changes (all of them the first time) is asked for at once, and
        // the answers are awaited together.
        struct Asked {
            std::uint8_t command;
            std::uint32_t value;
            std::size_t width;
        };
        std::vector<Asked> asked;
        const bool all = !m_lineSet;
        if (all || kept.BaudRate != dcb.BaudRate)
            asked.push_back({kSetBaud, dcb.BaudRate, 4});
        if (all || kept.ByteSize != dcb.ByteSize)
            asked.push_back({kSetDataSize, dcb.ByteSize, 1});
        if (all || kept.Parity != dcb.Parity)
            asked.push_back({kSetParity, ParityValue(dcb.Parity), 1});
        if (all || kept.StopBits != dcb.StopBits)
            asked.push_back({kSetStopSize, StopValue(dcb.StopBits), 1});
        for (const Asked& a : asked) {
            m_answers[a.command].reset();
            std::vector<std::uint8_t> value;
            for (std::size_t i = a.width; i-- > 0;)
                value.push_back(static_cast<std::uint8_t>(a.value >> (8 * i)));
            SendCommand(a.command, value);
        }
        SendLines(kept, dcb, all);
        AwaitReply(kAnswerTime, [&] {
            return std::all_of(asked.begin(), asked.end(),
                               [&](const Asked& a) { return m_answers[a.command].has_value(); });
        });
        for (const Asked& a : asked) {
            const auto& answer = m_answers[a.command];
            if (!answer)
                return Refuse(Address().Text() + " did not answer the " + SettingName(a.command) +
                              " setting within 1 s");
            if (*answer != a.value)
                return Refuse(Address().Text() + " did not take " + SettingName(a.command) + " " +
                              std::to_string(a.value) + " (it answered " + std::to_string(*answer) +
                              ")");
        }
        m_lineSet = true;
        return ERROR_SUCCESS;
    }

    // DTR and RTS as the port sets them; a server may not answer, which is not waited for.
    void SendLines(const DCB& kept, const DCB& dcb, bool all) {
        const bool dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE;
        const bool rts = dcb.fRtsControl != RTS_CONTROL_DISABLE;
        if (all || dtr != (kept.fDtrControl != DTR_CONTROL_DISABLE))
            SendCommand(kSetControl, {static_cast<std::uint8_t>(dtr ? 8 : 9)});
        if (all || rts != (kept.fRtsControl != RTS_CONTROL_DISABLE))
            SendCommand(kSetControl, {static_cast<std::uint8_t>(rts ? 11 : 12)});
    }

    void ApplyPurge(DWORD flags) override {
        const bool rx = flags & PURGE_RXCLEAR, tx = flags & PURGE_TXCLEAR;
        SendCommand(kPurgeData, {static_cast<std::uint8_t>(rx && tx ? 3 : rx ? 1 : 2)});
    }

    DWORD Encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override {
        for (std::uint8_t b : bytes) {
            out.push_back(b);
            if (b == kIac)
                out.push_back(kIac);
        }
        return ERROR_SUCCESS;
    }

    void Decode(std::span<const std::uint8_t> bytes) override {
        std::vector<std::uint8_t> data;
        for (std::uint8_t b : bytes) {
            switch (m_parse) {
                case Parse::kData:
                    if (b == kIac)
                        m_parse = Parse::kIac;
                    else
                        data.push_back(b);
                    break;
                case Parse::kIac:
                    m_parse = Parse::kData;
                    if (b == kIac) {
                        data.push_back(b);
                    } else if (b >= kWill && b <= kDont) {
                        m_verb = b;
                        m_parse = Parse::kOption;
                    } else if (b == kSb) {
                        m_sub.clear();
                        m_parse = Parse::kSub;
                    }
                    break;  // other commands (NOP, GA, ...) carry nothing here
                case Parse::kOption:
                    Answer(m_verb, b);
                    m_parse = Parse::kData;
                    break;
                case Parse::kSub:
                    if (b == kIac)
                        m_parse = Parse::kSubIac;
                    else if (m_sub.size() < 64)
                        m_sub.push_back(b);
                    break;
                case Parse::kSubIac:
                    if (b == kSe) {
                        Subnegotiation();
                        m_parse = Parse::kData;
                    } else {
                        if (m_sub.size() < 64)
                            m_sub.push_back(b);  // IAC IAC inside: one 0xFF
                        m_parse = Parse::kSub;
                    }
                    break;
            }
        }
        Deliver(data);
    }

    // --- Telnet ---

    static bool Wanted(std::uint8_t option, bool ours) {
        return option == kOptBinary || option == kOptSuppressGoAhead ||
               (ours && option == kOptComPort);
    }

    void Negotiate(std::uint8_t verb, std::uint8_t option) {
        (verb == kWill || verb == kWont ? m_offered : m_asked)[option] = true;
        const std::array<std::uint8_t, 3> bytes{kIac, verb, option};
        Queue(bytes);
    }

    // A reply to the server's DO/DONT (about us) or WILL/WONT (about it). A confirmation
    // of what this side asked for is not answered again, so the two never loop.
    void Answer(std::uint8_t verb, std::uint8_t option) {
        if (verb == kDo || verb == kDont) {
            if (option == kOptComPort)
                m_comPort = verb == kDo;
            if (std::exchange(m_offered[option], false))
                return;
            Negotiate(verb == kDo && Wanted(option, true) ? kWill : kWont, option);
            m_offered[option] = false;
        } else {
            if (std::exchange(m_asked[option], false))
                return;
            Negotiate(verb == kWill && Wanted(option, false) ? kDo : kDont, option);
            m_asked[option] = false;
        }
    }

    void Subnegotiation() {
        if (m_sub.size() < 2 || m_sub[0] != kOptComPort)
            return;
        const std::uint8_t command = m_sub[1];
        if (command < kServerOffset + kSetBaud || command > kServerOffset + kSetStopSize)
            return;  // notifications and answers that nothing waits for
        m_answers[command - kServerOffset] = ValueOf(std::span(m_sub).subspan(2));
    }

    void SendCommand(std::uint8_t command, const std::vector<std::uint8_t>& value) {
        std::vector<std::uint8_t> bytes{kIac, kSb, kOptComPort, command};
        Encode(value, bytes);
        bytes.insert(bytes.end(), {kIac, kSe});
        Queue(bytes);
    }

    Parse m_parse = Parse::kData;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sub;
    std::array<bool, 256> m_offered{};  // WILL/WONT sent, not yet answered
    std::array<bool, 256> m_asked{};    // DO/DONT sent, not yet answered
    std::optional<bool> m_comPort;      // the server's DO or DONT of the COM-PORT option
    // The server's last answer to each setting command, by the client's command number.
    std::array<std::optional<std::uint32_t>, kSetStopSize + 1> m_answers{};
    bool m_lineSet = false;
};

}  // namespace

std::shared_ptr<SerialDevice> OpenRfc2217Device(const NetworkAddress& address, DWORD* error) {
    return net::OpenConnected<Rfc2217Device>(address, error);
}

}  // namespace korvane::platform
