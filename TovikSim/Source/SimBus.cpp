// i2c-dev and SMBus emulation over the state of a simulated system. The order
// of the checks and the error codes follow the kernel, since on a Pi the same
// client meets the real driver: size and direction first, then the block
// count, then the bus (a NACK of the address), then the board.
#include "SimBus.h"

#include "SimBoard.h"
#include "SimBusTime.h"
#include "SimChaos.h"
#include "SimFaults.h"
#include "SimRecords.h"
#include "SimState.h"
#include "TovikSimState.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <unistd.h>

namespace toviksim
{

namespace
{

// Answers a client's i2c-dev calls from the stored state of a simulated bus and returns errno
// values, 0 for success. A transfer enters at simSmbus, which checks the request, copies the
// client's data into a local union and opens the state through withState. busXfer then finds the
// board, counts the transfer, charges bus time and picks between a NACK, a chaos error and
// boardXfer, which hands over to the function for the transfer kind. An Xfer record travels along
// and becomes the trace line. The address and ten-bit flag come from earlier simSlave and
// simTenbit calls through Client.
constexpr unsigned long kFuncsNormal = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                       I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                       I2C_FUNC_SMBUS_I2C_BLOCK;
constexpr unsigned long kMaxSevenBit = 0x7f;
constexpr unsigned long kMaxTenBit = 0x3ff;

// Indexed by the size numbers of linux/i2c.h, from I2C_SMBUS_QUICK (0) to I2C_SMBUS_I2C_BLOCK_DATA
// (8), so moving an entry would mislabel the trace.
constexpr std::array<const char*, 9> kSizeNames{
    "quick",     "byte",  "byte_data",        "word_data",
    "proc_call", "block", "i2c_block_broken", "block_proc_call",
    "i2c_block",
};

// A size past the table becomes its plain number, so a request that checkRequest refuses is still
// traced as asked: 9 gives "9".
std::string sizeName(std::uint32_t size)
{
    return size < kSizeNames.size() ? kSizeNames[size] : std::to_string(size);
}

bool dirExists(const std::string& dir)
{
    struct stat st
    {
    };
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parsed state, kept while its file is unchanged: the callers serialise the calls.
StateCache gCache;
// Process id for the trace lines, 0 until first needed. A forked child inherits the parent's
// value, which is why simAfterFork clears it.
pid_t gPid = 0;

std::string head(const char* event, int bus)
{
    if (gPid == 0)
        gPid = ::getpid();
    return std::to_string(gPid) + " " + event + " " + std::to_string(bus);
}

void trace(const std::string& dir, std::string line)
{
    appendRecord(dir, kTraceFile, std::move(line));
}

void traceIoctl(const std::string& dir, const Client& c, const std::string& name, unsigned long arg,
                int err)
{
    trace(dir, head("ioctl", c.bus) + " " + name + " " + hex(arg, 0) + " " + std::to_string(err));
}

// One SMBus transfer as the trace shows it.
struct Xfer
{
    unsigned long addr = 0;
    std::string rw;
    std::string size;
    // Stays -1 for a transfer that sends no command (quick, receive byte) and for a refused
    // request; the trace then shows "-".
    int cmd = -1;
    int err = 0;
    std::vector<std::uint8_t> bytes;
};

void traceXfer(const std::string& dir, int bus, const Xfer& x)
{
    std::string line = head("xfer", bus) + " " + hex(x.addr, 2) + " " + x.rw + " " + x.size + " " +
                       (x.cmd < 0 ? std::string("-") : std::to_string(x.cmd)) + " " +
                       std::to_string(x.err) + " " + std::to_string(x.bytes.size());
    constexpr const char* kDigits = "0123456789abcdef";
    for (auto b : x.bytes)
    {
        line += ' ';
        // High digit first: 0xa5 gives index 10 and then 5, so "a5".
        line += kDigits[b >> 4];
        line += kDigits[b & 15];
    }
    trace(dir, std::move(line));
}

// The errno of an unanswered address: the bus's "nack" value if it parses to a positive number,
// else EREMOTEIO. Zero is not accepted because busXfer returns the result as it is, and 0 would
// mean success.
int nackErrno(const Section* bus)
{
    const std::string* v = bus ? bus->find("nack") : nullptr;
    auto e = v ? parseErrno(*v) : std::nullopt;
    return e && *e > 0 ? *e : EREMOTEIO;
}

// The board's answer to a read of n bytes after "cmd"; the bus reads 0xff past it.
std::vector<std::uint8_t> readBytes(const Section& b, std::uint8_t cmd, size_t n)
{
    std::vector<std::uint8_t> reply = boardReply(b, cmd);
    // Cuts a longer reply and pads a shorter one, so callers can rely on exactly n bytes: a 2-byte
    // reply read as 4 ends in ff ff.
    reply.resize(n, 0xff);
    return reply;
}

// The wire-level transfer on a present board, by transfer kind: a write message of
// the command and payload, or the command alone followed by a read. A write that
// stands alone is a command to the board; before a read it only selects what is read.
struct BoardXfer
{
    // The references borrow the loaded state, simSmbus's data union and its trace record, so a
    // BoardXfer lives no longer than one boardXfer call.
    Section& b;
    bool read;
    std::uint8_t cmd;
    i2c_smbus_data& d;
    Xfer& x;
    std::optional<Fault> fault;

    // Stores the command in the board's section, so that a later receive byte, which carries no
    // command, knows which reply to give.
    void setPointer()
    {
        b.set("pointer", std::to_string(cmd));
    }
    bool faultIs(FaultEffect effect) const
    {
        return fault && fault->kind->effect == effect;
    }
};

int byteXfer(BoardXfer& t)
{
    if (t.read)
    {
        // Receive byte: the reply of the command last written.
        auto pointer = static_cast<std::uint8_t>(boardNumber(t.b, "pointer", 0));
        t.d.byte = readBytes(t.b, pointer, 1)[0];
        t.x.bytes = {t.d.byte};
        return 0;
    }
    // Send byte: the command byte is the whole message, hence the empty payload.
    t.setPointer();
    boardWrite(t.b, t.cmd, {});
    return 0;
}

int byteDataXfer(BoardXfer& t)
{
    t.setPointer();
    if (t.read)
        t.d.byte = readBytes(t.b, t.cmd, 1)[0];
    // Serves both directions: a read has just stored the reply in d.byte, and a write finds the
    // client's byte there.
    t.x.bytes = {t.d.byte};
    if (!t.read)
        boardWrite(t.b, t.cmd, t.x.bytes);
    return 0;
}

// Word data, and the process call: a word written, then a word read.
int wordXfer(BoardXfer& t, bool procCall)
{
    t.setPointer();
    if (!t.read || procCall)
    {
        // Words travel low byte first: 0x1234 goes out as 34 12, and the read below joins 34 12
        // back into 0x1234.
        t.x.bytes = {static_cast<std::uint8_t>(t.d.word & 0xff),
                     static_cast<std::uint8_t>(t.d.word >> 8)};
        if (!procCall)
        {
            boardWrite(t.b, t.cmd, t.x.bytes);
            return 0;
        }
    }
    // A process call also gets here, without a boardWrite: its word is not applied to the board,
    // and the reply replaces it in the trace.
    auto r = readBytes(t.b, t.cmd, 2);
    t.d.word = static_cast<std::uint16_t>(r[0] | r[1] << 8);
    t.x.bytes = r;
    return 0;
}

int blockWrite(BoardXfer& t)
{
    if (t.read)
        return EOPNOTSUPP; // needs I2C_M_RECV_LEN, which the Pi's controller lacks
    t.setPointer();
    // The board's payload begins with the count byte, which an SMBus block write puts on the wire,
    // while the trace takes the data alone. A count of 2 thus gives the board three bytes and the
    // trace two.
    std::vector<std::uint8_t> payload(t.d.block, t.d.block + t.d.block[0] + 1);
    t.x.bytes.assign(t.d.block + 1, t.d.block + 1 + t.d.block[0]);
    boardWrite(t.b, t.cmd, payload);
    return 0;
}

// Unlike in blockWrite, the count is not sent to the board: block[0] only says how many bytes
// follow, or how many a read asks for.
int i2cBlockXfer(BoardXfer& t)
{
    t.setPointer();
    size_t n = t.d.block[0];
    if (!t.read)
    {
        t.x.bytes.assign(t.d.block + 1, t.d.block + 1 + n);
        boardWrite(t.b, t.cmd, t.x.bytes);
        return 0;
    }
    // A wrong count is a fault the kernel never shows; it may be short or long.
    if (t.faultIs(FaultEffect::ShortRead))
    {
        n = t.fault->arg;
        t.d.block[0] = static_cast<std::uint8_t>(n);
    }
    auto r = readBytes(t.b, t.cmd, n);
    // Only command 24 has its first byte replaced, and a reply cut to nothing has no first byte to
    // write.
    if (t.faultIs(FaultEffect::WrongEcho) && t.cmd == 24 && n > 0)
        r[0] = static_cast<std::uint8_t>(t.fault->arg);
    std::memcpy(t.d.block + 1, r.data(), n);
    t.x.bytes.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    return 0;
}

int boardXfer(Section& b, bool read, std::uint32_t size, std::uint8_t cmd, i2c_smbus_data& d,
              Xfer& x)
{
    // The fault is looked up by x.cmd, not cmd, so transfers without a command are matched as -1
    // instead of by whatever the request's command field held.
    BoardXfer t{b, read, cmd, d, x, faultFor(b, x.cmd, read)};
    // Returns before the pointer moves or a write is applied, so a failed transfer leaves only its
    // count on the board.
    if (t.faultIs(FaultEffect::Fail))
        return static_cast<int>(t.fault->arg);
    switch (size)
    {
    case I2C_SMBUS_QUICK:
        return 0;
    case I2C_SMBUS_BYTE:
        return byteXfer(t);
    case I2C_SMBUS_BYTE_DATA:
        return byteDataXfer(t);
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        return wordXfer(t, size == I2C_SMBUS_PROC_CALL);
    case I2C_SMBUS_BLOCK_DATA:
        return blockWrite(t);
    case I2C_SMBUS_I2C_BLOCK_DATA:
        return i2cBlockXfer(t);
    default:
        return EOPNOTSUPP; // block process call
    }
}

// The bus side: the address is NACKed unless a board answers it, and a board
// that "vanished" (fail_from) NACKs like an absent one.
int busXfer(LockedState& st, const Client& c, bool read, std::uint32_t size, std::uint8_t cmd,
            i2c_smbus_data& d, Xfer& x)
{
    Section* bus = st.file().bus(c.bus);
    if (!st.exists() || !bus)
        return ENODEV;
    // A ten-bit client never matches a board, even at an address below 0x80, because the boards
    // here answer seven-bit addressing only.
    Section* b = c.tenbit || c.addr > kMaxSevenBit
                     ? nullptr
                     : st.file().board(c.bus, static_cast<int>(c.addr));
    if (!b)
    {
        // An unanswered address still occupies the wire. Without a bus speed nothing has changed
        // at this point, so the save is skipped.
        if (std::uint64_t ns = chargeBusTime(*bus, kNackBits); ns != 0)
        {
            st.save();
            holdBus(ns);
        }
        return nackErrno(bus);
    }
    // Counts from 1 and includes transfers that fail. With fail_from = 3, two transfers reach the
    // board and the third and later ones are NACKed.
    unsigned long n = boardNumber(*b, "transfers", 0) + 1;
    b->set("transfers", std::to_string(n));
    unsigned long failFrom = boardNumber(*b, "fail_from", 0);
    bool vanished = failFrom != 0 && n >= failFrom;
    // Must come before the transfer, as a short-read fault rewrites block[0]. A byte data read,
    // for example, takes 39 bits, a NACK 11.
    std::uint64_t ns =
        chargeBusTime(*bus, vanished ? kNackBits : wireBits(size, read, d.block[0]));
    // Chaos: a failed transfer changes nothing on the board; a mangled reply is changed
    // after the board made it.
    auto chaos = vanished ? std::nullopt
                          : chaosFor(*b, n, read, size == I2C_SMBUS_I2C_BLOCK_DATA, cmd,
                                     d.block[0]);
    // One outcome wins, in this order: a vanished board, a chaos error, then the board with its
    // own configured faults.
    int err = vanished                    ? nackErrno(bus)
              : chaos && chaos->err != 0 ? chaos->err
                                         : boardXfer(*b, read, size, cmd, d, x);
    if (err == 0 && chaos)
        chaosApply(*chaos, d, x.bytes);
    // Saved before the wait, and the wait runs with the state still locked, so other users of the
    // bus are held up as by a real transfer.
    st.save();
    holdBus(ns);
    return err;
}

// Bytes to copy between the client and the union. A byte or word client may pass a buffer of just
// that size, so copying the whole union would overrun it.
size_t dataSize(std::uint32_t size)
{
    if (size == I2C_SMBUS_BYTE_DATA || size == I2C_SMBUS_BYTE)
        return sizeof(std::uint8_t);
    if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        return sizeof(std::uint16_t);
    return sizeof(i2c_smbus_data);
}

// Everything i2c-dev checks before the transfer reaches the bus.
int checkRequest(const i2c_smbus_ioctl_data& req, bool& usesData)
{
    if (req.size > I2C_SMBUS_I2C_BLOCK_DATA)
        return EINVAL;
    if (req.read_write != I2C_SMBUS_READ && req.read_write != I2C_SMBUS_WRITE)
        return EINVAL;
    // Quick has no data and send byte carries its byte in the command field, so both may come with
    // a null data pointer.
    usesData = !(req.size == I2C_SMBUS_QUICK ||
                 (req.size == I2C_SMBUS_BYTE && req.read_write == I2C_SMBUS_WRITE));
    if (usesData && req.data == nullptr)
        return EINVAL;
    return 0;
}

// The data bytes a write puts on the bus after the command byte.
std::vector<std::uint8_t> sentBytes(std::uint32_t size, const i2c_smbus_data& d)
{
    switch (size)
    {
    case I2C_SMBUS_BYTE_DATA:
        return {d.byte};
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        return {static_cast<std::uint8_t>(d.word & 0xff), static_cast<std::uint8_t>(d.word >> 8)};
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // Keeps the range inside the block array, which holds I2C_SMBUS_BLOCK_MAX (32) data bytes
        // after the count.
        if (d.block[0] > I2C_SMBUS_BLOCK_MAX)
            return {};
        return {d.block + 1, d.block + 1 + d.block[0]};
    default:
        return {};
    }
}

// Runs fn with the state locked and turns exceptions, those thrown inside fn included, into errno
// values, so none reaches the client's call. Pass exclusive when fn saves the state.
int withState(const std::string& dir, bool exclusive, const auto& fn)
{
    try
    {
        LockedState st(dir, exclusive, &gCache);
        return fn(st);
    }
    catch (const std::exception& e)
    {
        // A missing directory means there is no simulated system, which is reported as ENOENT
        // without a warning; other failures are warned about and give EIO.
        if (!dirExists(dir))
            return ENOENT;
        simWarn(e.what());
        return EIO;
    }
}

} // namespace

bool simDebug()
{
    // Unset, empty and exactly "0" mean off; other values, "00" among them, mean on.
    const char* v = std::getenv("TOVIKSIM_DEBUG");
    return v && *v && std::strcmp(v, "0") != 0;
}

void simAfterFork()
{
    gPid = 0;
}

void simWarn(const std::string& what)
{
    std::string line = "TovikSim: " + what + "\n";
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    (void)n;
}

int simOpen(const std::string& dir, int bus)
{
    return withState(dir, false,
                     [&](LockedState& st)
                     {
                         Section* s = st.exists() ? st.file().bus(bus) : nullptr;
                         int err = ENOENT;
                         if (s)
                         {
                             const std::string* v = s->find("open_error");
                             // An open_error that does not parse counts as 0, so the open
                             // succeeds.
                             err = v ? parseErrno(*v).value_or(0) : 0;
                         }
                         trace(dir, head("open", bus) + " " + std::to_string(err));
                         return err;
                     });
}

void simClose(const std::string& dir, const Client& c)
{
    trace(dir, head("close", c.bus));
}

int simFuncs(const std::string& dir, const Client& c, unsigned long* mask)
{
    return withState(dir, false,
                     [&](LockedState& st)
                     {
                         Section* s = st.exists() ? st.file().bus(c.bus) : nullptr;
                         std::string funcs = s && s->find("funcs") ? *s->find("funcs") : "normal";
                         // "tenbit" adds a flag to this default, whereas a number in "funcs"
                         // replaces it entirely.
                         unsigned long value = kFuncsNormal;
                         int err = s ? 0 : ENODEV;
                         if (funcs == "tenbit")
                         {
                             value |= I2C_FUNC_10BIT_ADDR;
                         }
                         else if (funcs.rfind("refuse", 0) == 0)
                         {
                             // Skips "refuse" and one separator, 7 characters, to reach the errno;
                             // without a readable one the error is EIO.
                             err =
                                 funcs.size() > 7 ? parseErrno(funcs.substr(7)).value_or(EIO) : EIO;
                         }
                         else if (auto n = parseNumber(funcs))
                         {
                             value = *n;
                         }
                         if (err == 0)
                             *mask = value;
                         traceIoctl(dir, c, "FUNCS", err == 0 ? value : 0, err);
                         return err;
                     });
}

int simSlave(const std::string& dir, Client& c, unsigned long addr, bool force)
{
    const char* name = force ? "SLAVE_FORCE" : "SLAVE";
    // Without ten-bit mode 0x80 is already out of range; with it, addresses up to 0x3ff pass. This
    // is checked before the state is opened.
    if (addr > kMaxTenBit || (!c.tenbit && addr > kMaxSevenBit))
    {
        traceIoctl(dir, c, name, addr, EINVAL);
        return EINVAL;
    }
    return withState(
        dir, false,
        [&](LockedState& st)
        {
            Section* s = st.exists() ? st.file().bus(c.bus) : nullptr;
            int err = 0;
            // A claimed address stands for one held by a kernel driver: SLAVE gets EBUSY,
            // SLAVE_FORCE passes. A list that does not parse claims nothing.
            if (!force && s && s->find("claimed"))
            {
                auto list =
                    parseNumberList(*s->find("claimed")).value_or(std::vector<unsigned long>{});
                for (auto a : list)
                {
                    if (a == addr)
                        err = EBUSY;
                }
            }
            // On an error the client keeps its former address.
            if (err == 0)
                c.addr = addr;
            traceIoctl(dir, c, name, addr, err);
            return err;
        });
}

int simTenbit(const std::string& dir, Client& c, unsigned long arg)
{
    // Affects later simSlave and simSmbus calls; an address already set is kept.
    c.tenbit = arg != 0;
    traceIoctl(dir, c, "TENBIT", arg, 0);
    return 0;
}

int simSmbus(const std::string& dir, const Client& c, const i2c_smbus_ioctl_data* req)
{
    if (req == nullptr)
        return EFAULT;
    Xfer x;
    x.addr = c.addr;
    x.rw = req->read_write == I2C_SMBUS_READ    ? "R"
           : req->read_write == I2C_SMBUS_WRITE ? "W"
                                                : std::to_string(req->read_write);
    x.size = sizeName(req->size);
    bool usesData = false;
    int err = checkRequest(*req, usesData);
    bool read = req->read_write == I2C_SMBUS_READ;
    if (err == 0 && !(req->size == I2C_SMBUS_QUICK || (req->size == I2C_SMBUS_BYTE && read)))
        x.cmd = req->command;
    i2c_smbus_data temp{};
    std::uint32_t size = req->size;
    // An I2C block read copies in too, since its block[0] holds the count the client wants. Other
    // plain reads start from the zeroed union.
    if (err == 0 && usesData &&
        (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
         size == I2C_SMBUS_I2C_BLOCK_DATA || !read))
    {
        std::memcpy(&temp, req->data, dataSize(size));
    }
    // The older block size carries no count for a read, so the maximum is filled in; from here on
    // it is handled as an I2C block.
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN)
    {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read)
            temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    bool block = size == I2C_SMBUS_I2C_BLOCK_DATA || (size == I2C_SMBUS_BLOCK_DATA && !read);
    if (err == 0 && block && temp.block[0] > I2C_SMBUS_BLOCK_MAX)
        err = EINVAL;
    if (err == 0 && !read)
        x.bytes = sentBytes(size, temp);
    if (err != 0)
    {
        x.err = err;
        traceXfer(dir, c.bus, x);
        return err;
    }
    // Exclusive, because busXfer changes and saves the state. Tracing inside the lock keeps trace
    // lines in the order of the transfers.
    err = withState(dir, true,
                    [&](LockedState& st)
                    {
                        int e = busXfer(st, c, read, size, req->command, temp, x);
                        x.err = e;
                        if (e != 0 && read)
                            x.bytes.clear();
                        traceXfer(dir, c.bus, x);
                        return e;
                    });
    if (err == 0 && usesData &&
        (read || size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL))
    {
        // Reached on success only, so a failed transfer leaves the client's buffer untouched.
        std::memcpy(req->data, &temp, dataSize(req->size));
    }
    return err;
}

// These settings are accepted and traced but not stored, so they have no effect on later
// transfers.
int simOtherIoctl(const std::string& dir, const Client& c, unsigned long request, unsigned long arg)
{
    std::string name;
    int err = 0;
    switch (request)
    {
    case I2C_RETRIES:
        name = "RETRIES";
        break;
    case I2C_TIMEOUT:
        name = "TIMEOUT";
        err = arg > INT_MAX ? EINVAL : 0;
        break;
    case I2C_PEC:
        name = "PEC";
        break;
    case I2C_RDWR:
        name = "RDWR";
        err = EOPNOTSUPP; // the adapter offers SMBus transfers only (no I2C_FUNC_I2C)
        break;
    default:
        name = hex(request, 4);
        err = ENOTTY;
        break;
    }
    traceIoctl(dir, c, name, arg, err);
    return err;
}

} // namespace toviksim
