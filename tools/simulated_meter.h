// The register model and request handling of the simulated meter, apart from any I/O.
#pragma once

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
    struct Registers {
        float baud_rate;
        float parity;
        float meter_number;
        float cycle_time;
        float relay;
        double energy;
    };

    std::vector<std::uint8_t> Read(std::uint8_t function, std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> Write(std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> Vendor(std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> Exception(std::uint8_t function, std::uint8_t code, std::string why);
    std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> body) const;
    float* Holding(std::uint16_t reg);
    void Advance(Clock::time_point now);
    void Reset();

    MeterSettings m_settings;
    Registers m_registers{};
    std::uint8_t m_address = 1;
    Clock::time_point m_lastAdvance;
    std::string m_description;
};

// Cuts what arrived in one burst into frames. Requests of a known function are taken at
// the length that function implies, so several requests written back to back (or a bad
// one before a good one) are still told apart; an unknown function takes the rest.
std::vector<std::span<const std::uint8_t>> SplitFrames(std::span<const std::uint8_t> bytes);

}  // namespace korvane::tools
