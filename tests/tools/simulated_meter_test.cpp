// The simulated meter's register model in-process: what each register holds at start-up and
// after initialising, and which function may read or write it.
#include "tools/simulated_meter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "meter/frame_codec.h"
#include "tests/meter/test_support.h"

namespace korvane::tools {
namespace {

using namespace korvane::meter;
using korvane::testing::ToHex;
using korvane::testing::WithCrc;

// Checks the register model through direct calls: a request frame goes in, and reply bytes or
// nothing come out, with no process or terminal between. The fixture's Read builds on its Send,
// and its tests compare registers before and after writes and vendor commands. The bus tests put
// two meters behind one call and check whose reply comes back. Time is an argument and stays at
// the clock's zero point, so no result depends on the machine's speed.
class RegisterModel : public ::testing::Test {
protected:
    // Passes the same time as the meter was built with, so no time goes by for it. An empty result
    // means that the meter kept quiet.
    std::optional<std::vector<std::uint8_t>> Send(std::span<const std::uint8_t> frame) {
        return meter.Handle(frame, SimulatedMeter::Clock::time_point{});
    }

    // The value read with the function; nullopt for any other reply.
    std::optional<float> Read(std::uint8_t function, std::uint16_t reg) {
        const auto reply = Send(BuildReadRequest(settings.address, function, reg));
        // A value reply has 9 bytes and an exception 5, so the length tells them apart and makes
        // index 3 valid to read.
        if (!reply || reply->size() != 9)
            return std::nullopt;
        return DecodeFloat(&(*reply)[3]);
    }

    // Not the defaults, so that a start value that ignores the settings shows.
    const MeterSettings settings{.address = 7, .energy = 42.5, .energy_per_second = 0.0};
    // Members are initialised in order of declaration, so settings must stay above the meter that
    // is built from it.
    SimulatedMeter meter{settings, SimulatedMeter::Clock::time_point{}};
};

TEST_F(RegisterModel, EachRegisterStartsAtItsValueAndReadsOnlyWithItsFunction) {
    const std::pair<std::uint16_t, float> starts[] = {
        {REG_BAUD_RATE, 9600.0f}, {REG_PARITY, 2.0f}, {REG_METER_NUMBER, 7.0f},
        {REG_CYCLE_TIME, 3.0f},   {REG_RELAY, 2.0f},  {REG_ENERGY, 42.5f},
    };
    // Ties this list to the model's own table: a register added there fails the test until its
    // start value is listed here.
    ASSERT_EQ(std::size(starts), kMeterRegisters.size());
    for (const auto& [reg, start] : starts) {
        const MeterRegister* entry = nullptr;
        for (const MeterRegister& r : kMeterRegisters)
            if (r.first_register == reg)
                entry = &r;
        // Stops before the entry is used below, should the register be absent from the table.
        ASSERT_NE(entry, nullptr) << reg;
        EXPECT_EQ(Read(entry->read_function, reg), start) << entry->name;
        // The function that does not fit the register: 04 for a holding register, refused as 0x84,
        // and 03 for energy, refused as 0x83.
        const std::uint8_t other =
            entry->read_function == FC_READ_HOLDING ? FC_READ_INPUT : FC_READ_HOLDING;
        const auto refused = Send(BuildReadRequest(settings.address, other, reg));
        ASSERT_TRUE(refused);
        EXPECT_EQ(ToHex(*refused),
                  ToHex(WithCrc({settings.address, static_cast<std::uint8_t>(other | 0x80),
                                 kIllegalDataAddress})))
            << entry->name;
    }
}

TEST_F(RegisterModel, WritesFollowEachRegistersCheckAndInitialisingRestoresTheStart) {
    struct Case {
        std::uint16_t reg;
        float value;
        std::uint8_t refused;  // exception code, 0 when taken
    };
    // Each refused value follows an accepted one for the same register, so it must leave the
    // written value and not merely the start value: parity stays 1.0 after 0.5 is refused. Energy
    // is refused by address, since no value can be written there.
    const Case cases[] = {
        {REG_BAUD_RATE, 2400.0f, 0},
        {REG_BAUD_RATE, 0.0f, kIllegalDataValue},
        {REG_PARITY, 1.0f, 0},
        {REG_PARITY, 0.5f, kIllegalDataValue},
        {REG_CYCLE_TIME, 10.0f, 0},
        {REG_CYCLE_TIME, -1.0f, kIllegalDataValue},
        {REG_RELAY, 1.0f, 0},
        {REG_RELAY, 3.0f, kIllegalDataValue},
        {REG_ENERGY, 1.0f, kIllegalDataAddress},
    };
    for (const Case& c : cases) {
        // Energy is an input register; reading it with the holding function would give no value to
        // compare.
        const auto before = Read(c.reg == REG_ENERGY ? FC_READ_INPUT : FC_READ_HOLDING, c.reg);
        const auto reply = Send(BuildWriteRequest(settings.address, c.reg, c.value));
        ASSERT_TRUE(reply);
        const auto after = Read(c.reg == REG_ENERGY ? FC_READ_INPUT : FC_READ_HOLDING, c.reg);
        if (c.refused == 0) {
            EXPECT_EQ((*reply)[1], FC_WRITE_MULTIPLE) << c.reg;
            EXPECT_EQ(after, c.value) << c.reg;
        } else {
            // 0x90 is the write function 0x10 with its top bit set.
            EXPECT_EQ(ToHex(*reply), ToHex(WithCrc({settings.address, 0x90, c.refused})))
                << c.reg << " " << c.value;
            EXPECT_EQ(after, before) << c.reg;
        }
    }
    // By now all four registers below differ from their start: 2400, 1, 10 and 1. The address was
    // never written, so the command still goes to 7.
    ASSERT_TRUE(Send(BuildVendorRequest(settings.address, VENDOR_INIT_METER)));
    EXPECT_EQ(Read(FC_READ_HOLDING, REG_BAUD_RATE), 9600.0f);
    EXPECT_EQ(Read(FC_READ_HOLDING, REG_PARITY), 2.0f);
    EXPECT_EQ(Read(FC_READ_HOLDING, REG_CYCLE_TIME), 3.0f);
    EXPECT_EQ(Read(FC_READ_HOLDING, REG_RELAY), 2.0f);
}

// A meter whose settings are locked: every write is acknowledged as taken, and nothing
// changes, the number and the line included.
TEST(SimulatedMeterLocked, AcknowledgesWritesButKeepsItsValues) {
    const SimulatedMeter::Clock::time_point now{};
    SimulatedMeter meter({.address = 4, .ignore_writes = true}, now);
    for (const auto& [reg, value] :
         std::vector<std::pair<std::uint16_t, float>>{{REG_CYCLE_TIME, 9.0f},
                                                      {REG_METER_NUMBER, 5.0f},
                                                      {REG_BAUD_RATE, 19200.0f},
                                                      {REG_PARITY, 1.0f}}) {
        const auto reply = meter.Handle(BuildWriteRequest(4, reg, value), now);
        ASSERT_TRUE(reply) << reg;
        EXPECT_EQ(ToHex(*reply),
                  ToHex(WithCrc({4, FC_WRITE_MULTIPLE, static_cast<std::uint8_t>(reg >> 8),
                                 static_cast<std::uint8_t>(reg), 0, 2})))
            << reg;
        EXPECT_NE(meter.describe().find("kept the old value"), std::string::npos)
            << meter.describe();
    }
    EXPECT_EQ(meter.address(), 4);
    EXPECT_EQ(meter.baud_rate(), 9600.0f);
    EXPECT_EQ(meter.parity_code(), 2.0f);
    const auto cycle = meter.Handle(BuildReadRequest(4, FC_READ_HOLDING, REG_CYCLE_TIME), now);
    ASSERT_TRUE(cycle && cycle->size() == 9);
    EXPECT_EQ(DecodeFloat(&(*cycle)[3]), 3.0f);
    // A value it would refuse is still refused.
    const auto refused = meter.Handle(BuildWriteRequest(4, REG_CYCLE_TIME, -1.0f), now);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[1], 0x90);
}

// Meters on one bus: each answers its own address; a broadcast they all hear brings
// replies that meet on the line and no longer hold a CRC.
TEST(SimulatedBus, EachMeterAnswersItsAddressAndBroadcastRepliesCollide) {
    const SimulatedMeter::Clock::time_point now{};
    SimulatedBus bus({{.address = 3}, {.address = 7}}, now);
    const auto all = [](const SimulatedMeter&) { return true; };
    const auto number = [](std::uint8_t address) {
        const auto request = BuildReadRequest(address, FC_READ_HOLDING, REG_METER_NUMBER);
        return std::vector<std::uint8_t>(request.begin(), request.end());
    };
    for (const std::uint8_t address : {3, 7}) {
        const auto reply = bus.Handle(number(address), now, all);
        ASSERT_TRUE(reply) << int{address};
        EXPECT_EQ((*reply)[0], address);
        EXPECT_EQ(DecodeFloat(&(*reply)[3]), address);
        EXPECT_EQ(Crc16(std::span(*reply).first(7)), (*reply)[7] | (*reply)[8] << 8);
    }
    EXPECT_FALSE(bus.Handle(number(5), now, all));

    const auto collided = bus.Handle(number(0), now, all);
    ASSERT_TRUE(collided);
    EXPECT_NE(Crc16(std::span(*collided).first(7)), (*collided)[7] | (*collided)[8] << 8);
    EXPECT_NE(bus.describe().find("collide"), std::string::npos) << bus.describe();

    // A meter that does not hear the frame (another line setting) keeps quiet.
    const auto only7 = bus.Handle(number(0), now,
                                  [](const SimulatedMeter& meter) { return meter.address() == 7; });
    ASSERT_TRUE(only7);
    EXPECT_EQ(ToHex(*only7), ToHex(*bus.Handle(number(7), now, all)));

    // A meter that answers no broadcast leaves the other's reply whole, and still answers
    // its own address.
    SimulatedBus mixed({{.address = 3, .answers_broadcast = false}, {.address = 7}}, now);
    const auto seven = mixed.Handle(number(0), now, all);
    ASSERT_TRUE(seven);
    EXPECT_EQ(ToHex(*seven), ToHex(*mixed.Handle(number(7), now, all)));
    ASSERT_TRUE(mixed.Handle(number(3), now, all));
    SimulatedBus deaf({{.address = 3, .answers_broadcast = false}}, now);
    EXPECT_FALSE(deaf.Handle(number(0), now, all));
    EXPECT_NE(deaf.describe().find("answers no broadcast"), std::string::npos) << deaf.describe();
}

// The line registers start where the settings say and follow the writes, which is where
// the meter listens.
TEST(SimulatedBus, LineRegistersFollowWrites) {
    const SimulatedMeter::Clock::time_point now{};
    // Both values differ from the usual start of 9600 and 2, so accessors that ignored the
    // settings would show.
    SimulatedMeter meter({.address = 1, .baud_rate = 2400, .parity_code = 0}, now);
    EXPECT_EQ(meter.baud_rate(), 2400.0f);
    EXPECT_EQ(meter.parity_code(), 0.0f);
    ASSERT_TRUE(meter.Handle(BuildWriteRequest(1, REG_BAUD_RATE, 19200.0f), now));
    // Still taken after the change of baud rate: Handle gets only bytes and a time, and matching
    // the line setting is left to the caller.
    ASSERT_TRUE(meter.Handle(BuildWriteRequest(1, REG_PARITY, 1.0f), now));
    EXPECT_EQ(meter.baud_rate(), 19200.0f);
    EXPECT_EQ(meter.parity_code(), 1.0f);
}

}  // namespace
}  // namespace korvane::tools
