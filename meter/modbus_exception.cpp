#include "meter/modbus_exception.h"

#include <algorithm>

namespace korvane::meter {

const ModbusException& FindModbusException(std::uint8_t code) {
    const auto row = std::find_if(kModbusExceptions.begin(), kModbusExceptions.end(),
                                  [code](const ModbusException& e) { return e.code == code; });
    return row == kModbusExceptions.end() ? kUnknownException : *row;
}

}  // namespace korvane::meter
