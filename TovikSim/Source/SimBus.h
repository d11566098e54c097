// The i2c-dev device of a simulated bus, as the kernel's i2c-dev and SMBus
// emulation present it. Every call takes the state lock, applies the call to
// the state and appends its trace line; results are errno values (0 = done).
// The parsed state is kept between calls, so one process makes one call at a time.
#pragma once

#include <string>

struct i2c_smbus_ioctl_data;

namespace toviksim
{

// Per-descriptor settings kept by the caller, as the kernel keeps them per client.
struct Client
{
    int bus = 0;
    unsigned long addr = 0;
    bool tenbit = false;
};

int simOpen(const std::string& dir, int bus);
void simClose(const std::string& dir, const Client& c);
int simFuncs(const std::string& dir, const Client& c, unsigned long* mask);
int simSlave(const std::string& dir, Client& c, unsigned long addr, bool force);
int simTenbit(const std::string& dir, Client& c, unsigned long arg);
int simSmbus(const std::string& dir, const Client& c, const i2c_smbus_ioctl_data* req);
// I2C_RETRIES, I2C_TIMEOUT, I2C_PEC, I2C_RDWR and unknown requests.
int simOtherIoctl(const std::string& dir, const Client& c, unsigned long request,
                  unsigned long arg);

// In the child of a fork, which has a process id of its own.
void simAfterFork();

// Diagnostics of the simulator itself on standard error (a broken state file).
void simWarn(const std::string& what);
bool simDebug();

} // namespace toviksim
