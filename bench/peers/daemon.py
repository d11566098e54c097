#!/usr/bin/python3
# The monitor as a user would script it with smbus: the calibrations once,
# then once a second the readings, the power on/off input (bit 0), V2 against
# a minimum and the watchdog status (bit 4), each event logged and its command
# run through the shell. Stops on SIGTERM.
#   daemon.py MIN_V2 POWER_CMD BELOW_CMD ABOVE_CMD WATCHDOG_CMD
import os
import signal
import struct
import sys
import syslog
import time

import smbus

ADDR = 0x10
v2_min = float(sys.argv[1])
power_cmd, below_cmd, above_cmd, wdog_cmd = sys.argv[2:6]


class Stop(Exception):
    pass


def on_term(signum, frame):
    raise Stop()


signal.signal(signal.SIGTERM, on_term)
syslog.openlog(logoption=syslog.LOG_PID, facility=syslog.LOG_DAEMON)
syslog.syslog(syslog.LOG_INFO, "Monitor started")

bus = smbus.SMBus(1)
calibs = []
for number in range(6):
    bus.write_i2c_block_data(ADDR, 22, [number])
    reply = bytes(bus.read_i2c_block_data(ADDR, 24, 13))
    calibs.append(struct.unpack("<ff", reply[5:13]))
zero2, span2 = calibs[1]

power_done = False
below = False
wdog_active = False
tick = time.monotonic()
try:
    while True:
        tick += 1
        time.sleep(max(0.0, tick - time.monotonic()))
        status, _, v2 = struct.unpack("<BHH", bytes(bus.read_i2c_block_data(ADDR, 32, 17))[:5])
        if not power_done and status & 0x01:
            power_done = True
            syslog.syslog(syslog.LOG_INFO, "Power on/off triggered")
            os.system(power_cmd)
        volts = span2 * (zero2 + v2)
        if not below and volts < v2_min:
            below = True
            syslog.syslog(syslog.LOG_INFO, "V2+ < minimum=%f" % volts)
            os.system(below_cmd)
        elif below and volts >= v2_min:
            below = False
            syslog.syslog(syslog.LOG_INFO, "V2+ >= minimum=%f" % volts)
            os.system(above_cmd)
        if not wdog_active and status & 0x10:
            wdog_active = True
            syslog.syslog(syslog.LOG_INFO, "Watchdog signalled")
            os.system(wdog_cmd)
        elif wdog_active and not status & 0x10:
            wdog_active = False
except Stop:
    pass
syslog.syslog(syslog.LOG_INFO, "Monitor stopped")
