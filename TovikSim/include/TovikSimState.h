// TovikSimState: what a C++ test needs to build a simulated Tovik system in a
// directory and to read back what a program did on it. The directory and its
// files are described in TovikSim/README.md; the preload library and the
// TovikSim command use the same functions, under the same lock.
//
// Every function throws toviksim::Error on a bad argument or an I/O failure.
// Board keys use the names of the state file ("gpio", "status", "fault.38").
// A bus key is given with addr = toviksim::kBus.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace toviksim
{

struct Error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

inline constexpr int kBus = -1; // the addr of a bus key

// Creates dir (and its parents) with the default system: bus 1 with one PoE
// PSU board at 0x10. An existing state is kept unless force is true, in which
// case the state is replaced and the trace, log and exits are emptied.
void createDefault(const std::string& dir, bool force = false);

// Sets a key of board (bus, addr), or of the bus with addr kBus. The bus and
// the board are created (with default content) when they do not exist yet.
// Known keys are checked; an unknown key or a bad value throws.
void setKey(const std::string& dir, int bus, int addr, const std::string& key,
            const std::string& value);
// Removes a key (a fault, say); absent keys are fine.
void unsetKey(const std::string& dir, int bus, int addr, const std::string& key);
[[nodiscard]] std::optional<std::string> getKey(const std::string& dir, int bus, int addr,
                                                const std::string& key);
void removeBus(const std::string& dir, int bus); // with its boards
void removeBoard(const std::string& dir, int bus, int addr);
// A board with the default content at (bus, addr), replacing any there.
void addDefaultBoard(const std::string& dir, int bus, int addr);
[[nodiscard]] std::string stateText(const std::string& dir);

// One line of the trace. event is "open", "close", "ioctl" or "xfer".
struct TraceRecord
{
    int pid = 0;
    std::string event;
    int bus = -1;
    std::string request;             // ioctl: FUNCS, TENBIT, SLAVE, SLAVE_FORCE, ... (or 0x-hex)
    unsigned long arg = 0;           // ioctl: the argument (FUNCS: the mask returned)
    int addr = -1;                   // xfer
    char rw = 0;                     // xfer: 'R' or 'W'
    std::string size;                // xfer: quick, byte, byte_data, word_data, i2c_block, ...
    int cmd = -1;                    // xfer: the command byte, -1 for quick and receive byte
    int err = 0;                     // errno of the operation, 0 on success
    std::vector<std::uint8_t> bytes; // xfer: data returned by a read or sent by a write
};

// One line of the captured system log. kind is "openlog", "syslog" or "closelog".
struct LogRecord
{
    int pid = 0;
    std::string kind;
    std::string ident; // openlog; "" when openlog got a null ident
    int options = 0;   // openlog
    int facility = 0;  // openlog, syslog (LOG_USER = 8, LOG_DAEMON = 24)
    int priority = 0;  // syslog (LOG_INFO = 6)
    std::string text;  // syslog: the formatted text, unescaped (trailing "\n" kept)
};

struct ExitRecord
{
    int pid = 0;
    int status = 0;
};

[[nodiscard]] std::vector<TraceRecord> readTrace(const std::string& dir);
[[nodiscard]] std::vector<LogRecord> readLog(const std::string& dir);
[[nodiscard]] std::vector<ExitRecord> readExits(const std::string& dir);
void clearTrace(const std::string& dir);
void clearLog(const std::string& dir);
void clearExits(const std::string& dir);

} // namespace toviksim
