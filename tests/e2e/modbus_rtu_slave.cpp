// An independent Modbus RTU slave (libmodbus) for the interoperability tests: it proves
// that the tool's requests are real Modbus RTU, not only what our own simulator accepts.
//
// Usage: korvane-modbus-slave DEVICE ADDRESS
// Holds float values (most significant word first) and prints "ready" once it listens.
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
    // Holding registers 0x0000-0x0011, input registers 0x0100-0x0101.
    modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0x12, 0x100, 2);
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

    // Wake up now and then so a signal ends the loop.
    modbus_set_indication_timeout(ctx, 0, 200000);
    std::printf("ready\n");
    std::fflush(stdout);

    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!g_stop) {
        const int length = modbus_receive(ctx, query);
        if (length > 0) {
            modbus_reply(ctx, query, length, map);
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
