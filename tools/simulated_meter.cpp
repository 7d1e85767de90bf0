/*
 * Answers Modbus request frames from a table of register values, without any I/O.
 * SimulatedBus::Handle offers a frame to each meter that hears it and merges the replies;
 * SimulatedMeter::Handle checks length, CRC and address, brings the energy up to date and passes
 * the frame to Read, Write or Vendor. These look values up in kMeterRegisters, whose order is also
 * that of m_values. Time enters only through the now arguments. The text in m_description lasts
 * until the next frame. SplitFrames is a separate step that cuts a burst into such frames.
 */
#include "tools/simulated_meter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "meter/frame_codec.h"
#include "meter/hex_text.h"

namespace korvane::tools {

using namespace korvane::meter;

namespace {

// Big-endian, as Modbus sends registers: 0x01 0x02 gives 0x0102, or 258. The caller has to make
// sure that the frame reaches at + 1.
std::uint16_t Word(std::span<const std::uint8_t> frame, std::size_t at) {
    return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

// Both bounds are included; 1.5, NaN and the infinities fail. A meter number that passes, 1 to
// 255, therefore fits a byte exactly.
bool IsWhole(float v, float low, float high) {
    return std::isfinite(v) && v == std::floor(v) && v >= low && v <= high;
}

std::string HexWord(std::uint16_t value) {
    return "0x" + HexNumber(value, 4);
}

}  // namespace

// clang-format off
const std::array<MeterRegister, kMeterRegisterCount> kMeterRegisters = {{
    {REG_BAUD_RATE, "baud rate", [](const MeterSettings& s) { return static_cast<double>(s.baud_rate); },
     FC_READ_HOLDING,
     [](float v) { return std::isfinite(v) && v > 0; }},
    {REG_PARITY, "parity", [](const MeterSettings& s) { return static_cast<double>(s.parity_code); },
     FC_READ_HOLDING,
     [](float v) { return IsWhole(v, 0, 2); }},
    // 0 addresses every meter, so no meter can have it as its own number.
    {REG_METER_NUMBER, "meter number",
     [](const MeterSettings& s) { return static_cast<double>(s.address); }, FC_READ_HOLDING,
     [](float v) { return IsWhole(v, 1, 255); }},
    {REG_CYCLE_TIME, "cycle time", [](const MeterSettings&) { return 3.0; }, FC_READ_HOLDING,
     [](float v) { return std::isfinite(v) && v >= 0; }},
    // 1 trips, 2 closes.
    {REG_RELAY, "relay", [](const MeterSettings&) { return 2.0; }, FC_READ_HOLDING,
     [](float v) { return v == 1.0f || v == 2.0f; }},
    {REG_ENERGY, "energy", [](const MeterSettings& s) { return s.energy; }, FC_READ_INPUT,
     nullptr},
}};
// clang-format on

namespace {

// The entry of a register, or nullptr.
const MeterRegister* Find(std::uint16_t first_register) {
    // Matches a value's first register only, so a request that starts one register later does not
    // find that value.
    for (const MeterRegister& entry : kMeterRegisters)
        if (entry.first_register == first_register)
            return &entry;
    return nullptr;
}

// The entry has to be an element of kMeterRegisters itself; the pointer difference means nothing
// for a copy.
std::size_t IndexOf(const MeterRegister& entry) {
    return static_cast<std::size_t>(&entry - kMeterRegisters.data());
}

}  // namespace

SimulatedMeter::SimulatedMeter(const MeterSettings& settings, Clock::time_point now)
    : m_settings(settings), m_lastAdvance(now) {
    Reset();
}

// m_address is the meter number as the framing uses it, so it has to go back together with the
// table. m_lastAdvance is left alone.
void SimulatedMeter::Reset() {
    for (const MeterRegister& entry : kMeterRegisters)
        m_values[IndexOf(entry)] = entry.start(m_settings);
    m_address = m_settings.address;
}

double& SimulatedMeter::At(std::uint16_t first_register) {
    return m_values[IndexOf(*Find(first_register))];
}

// Taken from the register rather than m_settings, so a written baud rate counts from then on.
float SimulatedMeter::baud_rate() const {
    return static_cast<float>(m_values[IndexOf(*Find(REG_BAUD_RATE))]);
}

float SimulatedMeter::parity_code() const {
    return static_cast<float>(m_values[IndexOf(*Find(REG_PARITY))]);
}

// Energy is worked out when a request comes, not by a timer: at 0.001 per second, 10 seconds with
// the relay closed turn 123.45 into 123.46. m_lastAdvance moves on even while the relay is open,
// so that time is not added later.
void SimulatedMeter::Advance(Clock::time_point now) {
    const std::chrono::duration<double> elapsed = now - m_lastAdvance;
    m_lastAdvance = now;
    if (At(REG_RELAY) == 2.0 && elapsed.count() > 0)
        At(REG_ENERGY) += m_settings.energy_per_second * elapsed.count();
}

std::vector<std::uint8_t> SimulatedMeter::Sealed(std::vector<std::uint8_t> body) const {
    AppendCrc(body);
    return body;
}

// Function 0x03 refused with code 2 goes out as address, 0x83, 0x02 and the CRC; the set top bit
// marks the reply as an exception.
std::vector<std::uint8_t> SimulatedMeter::Exception(std::uint8_t function, std::uint8_t code,
                                                    std::string why) {
    m_description = "exception " + std::to_string(code) + ": " + std::move(why);
    return Sealed({m_address, static_cast<std::uint8_t>(function | FC_EXCEPTION_BIT), code});
}

std::optional<std::vector<std::uint8_t>> SimulatedMeter::Handle(std::span<const std::uint8_t> frame,
                                                                Clock::time_point now) {
    // Address, function and two CRC bytes make the shortest frame; the check also covers the use
    // of frame[0] and frame[1] below.
    if (frame.size() < 4) {
        m_description = "too short for a frame, ignored";
        return std::nullopt;
    }
    if (!CrcHolds(frame)) {
        m_description = "bad CRC, ignored";
        return std::nullopt;
    }
    if (frame[0] != m_address && frame[0] != 0) {
        m_description = "for meter " + std::to_string(frame[0]) + ", ignored";
        return std::nullopt;
    }
    if (frame[0] == 0 && !m_settings.answers_broadcast) {
        m_description = "a broadcast, ignored (answers no broadcast)";
        return std::nullopt;
    }
    // Done before the request takes effect, so a write that trips the relay still counts energy up
    // to now. Frames ignored above do not get here; the next accepted one covers the whole gap.
    Advance(now);
    const std::uint8_t function = frame[1];
    switch (function) {
        case FC_READ_HOLDING:
        case FC_READ_INPUT:
            return Read(function, frame);
        case FC_WRITE_MULTIPLE:
            return Write(frame);
        case FC_VENDOR:
            return Vendor(frame);
        default:
            return Exception(function, kIllegalFunction, "unknown function");
    }
}

std::vector<std::uint8_t> SimulatedMeter::Read(std::uint8_t function,
                                               std::span<const std::uint8_t> frame) {
    // The length is settled first because Word reads up to frame[5] below.
    if (frame.size() != kReadRequestLength)
        return Exception(function, kIllegalDataValue, "a read request has 8 bytes");
    const std::uint16_t reg = Word(frame, 2);
    if (Word(frame, 4) != kValueRegisters)
        return Exception(function, kIllegalDataAddress, "values are read 2 registers at a time");
    const MeterRegister* entry = Find(reg);
    // The function has to fit too: energy is an input register, so reading it as a holding
    // register gets exception 2.
    if (!entry || entry->read_function != function)
        return Exception(function, kIllegalDataAddress, "no value at " + HexWord(reg));
    const auto value = static_cast<float>(m_values[IndexOf(*entry)]);
    std::vector<std::uint8_t> reply = {m_address, function, kValueBytes, 0, 0, 0, 0};
    EncodeFloat(value, &reply[3]);
    m_description = std::string("read ") + entry->name + " at " + HexWord(reg);
    return Sealed(std::move(reply));
}

std::vector<std::uint8_t> SimulatedMeter::Write(std::span<const std::uint8_t> frame) {
    // A write without data has 9 bytes: address 1, function 1, register 2, count 2, byte count 1
    // and CRC 2. With that many, frame[6] can be read below.
    if (frame.size() < 9)
        return Exception(FC_WRITE_MULTIPLE, kIllegalDataValue, "write request too short");
    const std::uint16_t reg = Word(frame, 2);
    if (Word(frame, 4) != kValueRegisters)
        return Exception(FC_WRITE_MULTIPLE, kIllegalDataAddress,
                         "values are written 2 registers at a time");
    if (frame[6] != kValueBytes || frame.size() != kWriteRequestLength)
        return Exception(FC_WRITE_MULTIPLE, kIllegalDataValue, "byte count is not 4");
    const MeterRegister* entry = Find(reg);
    // A null accepts marks a read-only value, such as energy.
    if (!entry || !entry->accepts)
        return Exception(FC_WRITE_MULTIPLE, kIllegalDataAddress,
                         "no writable value at " + HexWord(reg));

    const float value = DecodeFloat(&frame[7]);
    if (!entry->accepts(value))
        return Exception(FC_WRITE_MULTIPLE, kIllegalDataValue,
                         "value not accepted at " + HexWord(reg));

    // The echo goes out under the old address; a new meter number counts from then on.
    auto reply = Sealed({m_address, FC_WRITE_MULTIPLE, frame[2], frame[3], 0, kValueRegisters});
    // Comes after the checks, so a faulty write is still refused when good ones are merely
    // acknowledged.
    if (m_settings.ignore_writes) {
        m_description = std::string("acknowledged ") + entry->name + " at " + HexWord(reg) +
                        " but kept the old value";
        return reply;
    }
    m_values[IndexOf(*entry)] = value;
    m_description = std::string("wrote ") + entry->name + " at " + HexWord(reg);
    if (reg == REG_METER_NUMBER) {
        m_address = static_cast<std::uint8_t>(value);
        m_description += ", now meter " + std::to_string(m_address);
    }
    if (reg == REG_RELAY)
        m_description += value == 1.0f ? ", relay tripped" : ", relay closed";
    return reply;
}

std::vector<std::uint8_t> SimulatedMeter::Vendor(std::span<const std::uint8_t> frame) {
    if (frame.size() != kVendorRequestLength)
        return Exception(FC_VENDOR, kIllegalDataValue, "a vendor request has 5 bytes");
    // Like every reply, under the meter's own address (a broadcast is not echoed as 0),
    // and the one it had when the request came.
    auto reply = Sealed({m_address, FC_VENDOR, frame[2]});
    switch (frame[2]) {
        case VENDOR_CLEAR_ENERGY:
            // Handle has just called Advance, so counting restarts from this request.
            At(REG_ENERGY) = 0.0;
            m_description = "energy cleared";
            break;
        case VENDOR_INIT_METER:
            Reset();
            m_description = "back to start-up values, meter " + std::to_string(m_address);
            break;
        default:
            // Code 02, since the echoes of sub-codes 01 and 03 look like codes 01 and 03.
            return Exception(FC_VENDOR, kIllegalDataAddress, "unknown sub-code");
    }
    return reply;
}

SimulatedBus::SimulatedBus(const std::vector<MeterSettings>& meters, Clock::time_point now) {
    for (const MeterSettings& settings : meters)
        m_meters.emplace_back(settings, now);
}

std::optional<std::vector<std::uint8_t>> SimulatedBus::Handle(
    std::span<const std::uint8_t> frame, Clock::time_point now,
    const std::function<bool(const SimulatedMeter&)>& hears) {
    std::optional<std::vector<std::uint8_t>> line;
    std::string answered, ignored;
    for (SimulatedMeter& meter : m_meters) {
        if (!hears(meter))
            continue;
        auto reply = meter.Handle(frame, now);
        // Put together after Handle, so a meter that was just given a new number is named by the
        // new one.
        const std::string who =
            m_meters.size() > 1 ? "meter " + std::to_string(meter.address()) + ": " : "";
        if (!reply) {
            if (ignored.empty())
                ignored = meter.describe();
            continue;
        }
        answered += (answered.empty() ? "" : "; ") + who + meter.describe();
        if (!line) {
            line = std::move(reply);
            continue;
        }
        // The shorter side is padded with 0xFF, the idle level, so the longer reply's tail comes
        // through the AND unchanged. Where both send, 0x01 and 0x02 leave 0x00.
        line->resize(std::max(line->size(), reply->size()), 0xFF);
        for (std::size_t i = 0; i < reply->size(); ++i)
            (*line)[i] &= (*reply)[i];
        answered += " (replies collide)";
    }
    // A meter that ignores a frame leaves a reason, so an empty one here means that no meter heard
    // it.
    m_description = line ? answered : ignored.empty() ? "not heard at this line setting" : ignored;
    return line;
}

std::vector<std::span<const std::uint8_t>> SplitFrames(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> frames;
    // The spans point into the caller's bytes, which must outlive them. A burst of 13 bytes
    // holding a read and then a vendor request gives frames of 8 and 5.
    while (!bytes.empty()) {
        std::size_t length = bytes.size();
        if (bytes.size() >= 2) {
            switch (bytes[1]) {
                case FC_READ_HOLDING:
                case FC_READ_INPUT:
                    length = kReadRequestLength;
                    break;
                case FC_VENDOR:
                    length = kVendorRequestLength;
                    break;
                case FC_WRITE_MULTIPLE:
                    // bytes[6] is the byte count: 4 gives 9 + 4 = 13. With fewer than 7 bytes it
                    // has not arrived, and the frame takes what is left.
                    if (bytes.size() >= 7)
                        length = 9 + std::size_t{bytes[6]};
                    break;
            }
        }
        // A known function's frame that is cut short takes what there is.
        length = std::min(length, bytes.size());
        frames.push_back(bytes.first(length));
        bytes = bytes.subspan(length);
    }
    return frames;
}

}  // namespace korvane::tools
