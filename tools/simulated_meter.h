// The register model and request handling of the simulated meter, apart from any I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::tools {

struct MeterSettings {
    std::uint8_t address = 1;          // also the meter number register
    double energy = 123.45;            // start value of the energy register
    double energy_per_second = 0.001;  // rise while the relay is closed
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
    // meter number and to address 0 are answered. describe() then tells what happened.
    std::optional<std::vector<std::uint8_t>> Handle(std::span<const std::uint8_t> frame,
                                                    Clock::time_point now);

    const std::string& describe() const { return m_description; }
    std::uint8_t address() const { return m_address; }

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

// Cuts what arrived in one burst into frames. Requests of a known function are taken at
// the length that function implies, so several requests written back to back (or a bad
// one before a good one) are still told apart; an unknown function takes the rest.
std::vector<std::span<const std::uint8_t>> SplitFrames(std::span<const std::uint8_t> bytes);

}  // namespace korvane::tools
