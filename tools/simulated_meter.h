// The register model and request handling of the simulated meter, apart from any I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::tools {

struct MeterSettings {
    std::uint8_t address = 1;          // also the meter number register
    double energy = 123.45;            // start value of the energy register
    double energy_per_second = 0.001;  // rise while the relay is closed
    std::uint32_t baud_rate = 9600;    // start values of the line registers
    std::uint8_t parity_code = 2;      // the meter's code: 0 EVEN, 1 ODD, 2 NONE
    bool ignore_writes = false;        // acknowledge writes but keep the old values
    // Some makes take address 0 for another meter's and never answer it.
    bool answers_broadcast = true;
};

// Modbus exception codes the meter answers with.
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;

// One value of the meter: two registers holding a single-precision number.
struct MeterRegister {
    std::uint16_t first_register;
    const char* name;                       // for the log
    double (*start)(const MeterSettings&);  // value at start-up and after initialising
    std::uint8_t read_function;             // FC_READ_HOLDING or FC_READ_INPUT
    bool (*accepts)(float value);           // check on writes; nullptr: read-only
};

// Every value the meter has, and all it lets a request do with each. Reads, writes, their
// exception replies and the values at start-up all come from this table.
inline constexpr std::size_t kMeterRegisterCount = 6;
extern const std::array<MeterRegister, kMeterRegisterCount> kMeterRegisters;

class SimulatedMeter {
public:
    using Clock = std::chrono::steady_clock;

    SimulatedMeter(const MeterSettings& settings, Clock::time_point now);

    // Handles one frame and returns the reply, or nullopt when the meter keeps quiet: a
    // frame shorter than 4 bytes, a bad CRC, or another meter's address. Requests to its
    // meter number and to address 0 are answered (address 0 unless it answers no
    // broadcast). describe() then tells what happened.
    std::optional<std::vector<std::uint8_t>> Handle(std::span<const std::uint8_t> frame,
                                                    Clock::time_point now);

    const std::string& describe() const { return m_description; }
    std::uint8_t address() const { return m_address; }
    // The line settings its registers name, which it listens at when its line is checked.
    float baud_rate() const;
    float parity_code() const;

private:
    std::vector<std::uint8_t> Read(std::uint8_t function, std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> Write(std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> Vendor(std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> Exception(std::uint8_t function, std::uint8_t code, std::string why);
    std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> body) const;
    double& At(std::uint16_t first_register);
    void Advance(Clock::time_point now);
    void Reset();

    MeterSettings m_settings;
    // In the order of kMeterRegisters. Double precision, so that the energy keeps growing
    // by small steps; every other value only ever holds a float.
    std::array<double, kMeterRegisterCount> m_values{};
    std::uint8_t m_address = 1;
    Clock::time_point m_lastAdvance;
    std::string m_description;
};

// Several meters on one RS-485 bus. Each hears every frame; when more than one answers (a
// broadcast) their replies meet on the line, which leaves the lower of each pair of bits
// (a driven 0 beats the idle 1), and no receiver reads that as a frame.
class SimulatedBus {
public:
    using Clock = SimulatedMeter::Clock;

    SimulatedBus(const std::vector<MeterSettings>& meters, Clock::time_point now);

    // The reply the line carries, or nullopt when no meter answers. A meter for which
    // hears is false takes the frame for noise. describe() then tells what happened.
    std::optional<std::vector<std::uint8_t>> Handle(
        std::span<const std::uint8_t> frame, Clock::time_point now,
        const std::function<bool(const SimulatedMeter&)>& hears);

    const std::string& describe() const { return m_description; }
    const std::vector<SimulatedMeter>& meters() const { return m_meters; }

private:
    std::vector<SimulatedMeter> m_meters;
    std::string m_description;
};

// Cuts what arrived in one burst into frames. Requests of a known function are taken at
// the length that function implies, so several requests written back to back (or a bad
// one before a good one) are still told apart; an unknown function takes the rest.
std::vector<std::span<const std::uint8_t>> SplitFrames(std::span<const std::uint8_t> bytes);

}  // namespace korvane::tools
