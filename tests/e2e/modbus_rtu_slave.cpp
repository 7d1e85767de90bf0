// An independent Modbus RTU slave (libmodbus) for the interoperability tests: it proves
// that the tool's requests are real Modbus RTU, not only what our own simulator accepts.
//
// Usage: korvane-modbus-slave DEVICE ADDRESS
// Holds float values (most significant word first) and prints "ready" once it listens.
//
// Beside the meter's registers it holds typed values. A 32-bit value's bytes are named A
// (most significant) to D, and an order names them as they stand on the line, two to a
// register; a 64-bit value's four words are reversed for CDAB and DCBA and byte-swapped
// for BADC and DCBA:
//   0x0200 uint16 48879 (0xBEEF), 0x0201 int16 -2,
//   0x0202, 0x0204, 0x0206, 0x0208: uint32 3000000000 in ABCD, CDAB, BADC, DCBA,
//   0x0210, 0x0212, 0x0214, 0x0216: int32 -123456789 in the same four orders,
//   0x0220, 0x0222, 0x0224, 0x0226: float32 123.45 in the same four orders,
//   0x0230, 0x0234, 0x0238, 0x023C: float64 12345.678 in the same four orders,
//   0x0240-0x024F: zeros, to be written.
// A read of holding register 0x0300 + N (N from 1 to 11) is refused with exception code N.
// After each write (0x06 or 0x10) it prints one line with the registers written and, for
// two of them, what libmodbus's modbus_get_float_abcd reads from them:
//   "wrote 0x0240 2: 42F6 E666 float=123.45"
// (Only _abcd: the other three of the family have named other orders in other libmodbus
// releases, and Debian 12's set and get functions disagree with each other.)
#include <modbus/modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

// Most significant word first, each word high byte first on the wire.
void SetFloat(uint16_t* registers, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    registers[0] = static_cast<uint16_t>(bits >> 16);
    registers[1] = static_cast<uint16_t>(bits & 0xFFFF);
}

constexpr int kTypedStart = 0x0200;
constexpr int kExceptionStart = 0x0300;
constexpr int kHoldingCount = kExceptionStart + 12;

constexpr const char* kOrders[] = {"ABCD", "CDAB", "BADC", "DCBA"};

// bits's bytes, A the most significant, placed on the registers as order names them.
void Set32(uint16_t* registers, uint32_t bits, const char* order) {
    const auto byte = [bits](char letter) { return (bits >> (8 * ('D' - letter))) & 0xFF; };
    for (int i = 0; i < 2; ++i)
        registers[i] = static_cast<uint16_t>(byte(order[2 * i]) << 8 | byte(order[2 * i + 1]));
}

uint32_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The four words of a 64-bit value, most significant first, then in each order: CDAB
// reverses the words, BADC swaps the bytes of each, DCBA does both.
void SetDouble(uint16_t* registers, double value, int order) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        auto word = static_cast<uint16_t>(bits >> (48 - 16 * i));
        if (order == 2 || order == 3)
            word = static_cast<uint16_t>(word << 8 | word >> 8);
        registers[order == 1 || order == 3 ? 3 - i : i] = word;
    }
}

void SetTypedValues(modbus_mapping_t* map) {
    uint16_t* typed = &map->tab_registers[kTypedStart];
    typed[0x00] = 0xBEEF;
    typed[0x01] = static_cast<uint16_t>(-2);
    for (int order = 0; order < 4; ++order) {
        Set32(&typed[0x02 + 2 * order], 3000000000u, kOrders[order]);
        Set32(&typed[0x10 + 2 * order], static_cast<uint32_t>(-123456789), kOrders[order]);
        Set32(&typed[0x20 + 2 * order], FloatBits(123.45f), kOrders[order]);
        SetDouble(&typed[0x30 + 4 * order], 12345.678, order);
    }
}

uint16_t Word(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void ReportWrite(const modbus_mapping_t* map, const uint8_t* pdu) {
    const int first = Word(pdu + 1);
    const int count = pdu[0] == 0x06 ? 1 : Word(pdu + 3);
    if (first + count > kHoldingCount)
        return;
    const uint16_t* registers = &map->tab_registers[first];
    std::printf("wrote 0x%04X %d:", first, count);
    for (int i = 0; i < count; ++i)
        std::printf(" %04X", registers[i]);
    if (count == 2)
        std::printf(" float=%g", modbus_get_float_abcd(registers));
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICE ADDRESS\n", argv[0]);
        return 2;
    }
    const int address = std::atoi(argv[2]);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, address) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    // Holding registers from 0x0000 (the meter's, the typed values and those that refuse),
    // input registers 0x0100-0x0101.
    modbus_mapping_t* map =
        modbus_mapping_new_start_address(0, 0, 0, 0, 0, kHoldingCount, 0x100, 2);
    if (map == nullptr) {
        std::fprintf(stderr, "cannot allocate the register map\n");
        return 1;
    }
    SetFloat(&map->tab_registers[0x0000], 9600.0f);
    SetFloat(&map->tab_registers[0x0002], 1.0f);
    SetFloat(&map->tab_registers[0x0008], static_cast<float>(address));
    SetFloat(&map->tab_registers[0x000A], 7.0f);
    SetFloat(&map->tab_registers[0x0010], 2.0f);
    SetFloat(&map->tab_input_registers[0], 4321.5f);
    SetTypedValues(map);

    // Wake up now and then so a signal ends the loop.
    modbus_set_indication_timeout(ctx, 0, 200000);
    std::printf("ready\n");
    std::fflush(stdout);

    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!g_stop) {
        const int length = modbus_receive(ctx, query);
        if (length > 0) {
            const uint8_t* pdu = query + modbus_get_header_length(ctx);
            const int first = Word(pdu + 1);
            if (pdu[0] == 0x03 && first > kExceptionStart && first <= kExceptionStart + 11) {
                modbus_reply_exception(ctx, query, static_cast<unsigned>(first - kExceptionStart));
                continue;
            }
            if (modbus_reply(ctx, query, length, map) > 0 && (pdu[0] == 0x06 || pdu[0] == 0x10))
                ReportWrite(map, pdu);
        } else if (length == -1 && errno != ETIMEDOUT && errno != EMBBADCRC &&
                   errno != EMBBADDATA && errno != EMBBADSLAVE) {
            std::fprintf(stderr, "receive: %s\n", modbus_strerror(errno));
        }
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
