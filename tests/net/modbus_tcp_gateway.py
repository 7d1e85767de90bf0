#!/usr/bin/python3
"""A Modbus TCP to RTU gateway for the tests, on pymodbus's MBAP decoding and CRC.

It forwards each request's payload to the unit on a serial line (a pseudo-terminal) as an
RTU frame and takes the reply as the bytes that come until the line falls silent, whatever
the function, as a gateway does that does not know a vendor's functions. It answers
exception 0x0A for a unit not on its line (--units) and 0x0B when the unit does not answer.
Unit 0 (the broadcast) passes to the line, and what a meter answers to it comes back, as
with gateways that let a single meter on the line be read by the broadcast address.
Prints "ready PORT" once it listens.
"""
import argparse
import os
import select
import socket
import termios
import time

from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.utilities import checkCRC, computeCRC

SILENCE = 0.02  # ends a reply on the line
BAUDS = {1200: termios.B1200, 2400: termios.B2400, 9600: termios.B9600, 19200: termios.B19200}


def open_line(path, baud):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0
    attrs[1] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0
    attrs[4] = attrs[5] = BAUDS[baud]
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def rtu_exchange(line, unit, pdu, timeout):
    body = bytes([unit]) + pdu
    frame = body + computeCRC(body).to_bytes(2, "big")
    termios.tcflush(line, termios.TCIFLUSH)
    os.write(line, frame)
    reply = b""
    deadline = time.monotonic() + timeout
    while True:
        wait = SILENCE if reply else max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([line], [], [], wait)
        if not ready:
            break
        reply += os.read(line, 256)
    if len(reply) < 4 or (unit and reply[0] != unit) or not checkCRC(reply[:-2], int.from_bytes(reply[-2:], "big")):
        return None
    return reply[1:-2]


def serve(client, line, units, timeout):
    framer = ModbusSocketFramer(None)
    buffer = b""
    while True:
        data = client.recv(512)
        if not data:
            return
        buffer += data
        while len(buffer) >= 7:
            header = framer.decode_data(buffer)
            size = 6 + header["length"]
            if len(buffer) < size:
                break
            request, buffer = buffer[:size], buffer[size:]
            unit, pdu = header["unit"], request[7:]
            if units and unit not in units and unit != 0:
                answer = bytes([pdu[0] | 0x80, 0x0A])
            else:
                answer = rtu_exchange(line, unit, pdu, timeout)
                if answer is None:
                    answer = bytes([pdu[0] | 0x80, 0x0B])
            if unit == 0 and answer[0] & 0x80:
                continue  # a broadcast that no meter answered gets no answer
            mbap = request[:4] + (len(answer) + 1).to_bytes(2, "big") + bytes([unit])
            client.sendall(mbap + answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--line", required=True, help="the serial line (a terminal)")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--units", default="", help="units on the line, e.g. 1,5 (default any)")
    parser.add_argument("--timeout", type=float, default=0.3, help="seconds a unit may take")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default any free)")
    args = parser.parse_args()
    units = {int(u) for u in args.units.split(",") if u}
    line = open_line(args.line, args.baud)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(4)
    print("ready", server.getsockname()[1], flush=True)
    while True:
        client, _ = server.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(client, line, units, args.timeout)
        except OSError:
            pass
        client.close()


if __name__ == "__main__":
    main()
