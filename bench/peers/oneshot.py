#!/usr/bin/python3
# The readings line of board 0 as a user would script it with smbus: the six
# calibrations, one readings block, the same conversions and the same line.
import math
import struct

import smbus

ADDR = 0x10
bus = smbus.SMBus(1)

calibs = []
for number in range(6):
    bus.write_i2c_block_data(ADDR, 22, [number])
    reply = bytes(bus.read_i2c_block_data(ADDR, 24, 13))
    if reply[0] != number:
        raise SystemExit("calibration %d: board answered %d" % (number, reply[0]))
    calibs.append(struct.unpack("<ff", reply[5:13]))

(status, v1, v2, vp, temp, cycles, cycles_wdog, cycles_temp, v5, i5) = struct.unpack(
    "<BHHHHHBBHH", bytes(bus.read_i2c_block_data(ADDR, 32, 17)))
bus.close()

eng = [span * (zero + raw) for (zero, span), raw in zip(calibs, (v1, v2, vp, v5, i5))]
volts = temp * 0.002
ohms = volts / ((3.3 - volts) / 30000)
deg_c = 1 / (math.log(ohms / 10000) / 3950 + 1 / 298.15) - 273.15

print("\r Psu Levels V1+: %2.1f, V2+: %2.1f,  V+: %2.1f, +5V: %2.2f, +5I: %2.3f, Temp: %2.1f, "
      "Status: 0x%02x, PC: %5u PCW: %3u PCOT: %3u\r"
      % (eng[0], eng[1], eng[2], eng[3], eng[4], deg_c, status, cycles, cycles_wdog,
         cycles_temp))
