// Board model of the Tovik family: the common information, base address and
// calibration commands, and the PoE PSU commands 32 to 39.
#include "SimBoard.h"
#include "SimChaos.h"
#include "SimFaults.h"

#include <array>
#include <bit>

namespace toviksim
{

namespace
{

// Selects the rule that checkValue applies. Fault has no row in the tables; checkBoardKey uses it
// for fault keys, whose names are recognised separately.
enum class Kind
{
    Byte,
    U16,
    U32,
    Serial,
    Date,
    Gpio,
    Calib,
    Errno,
    Fault,
    Text
};

struct KeyInfo
{
    const char* key;
    Kind kind;
    const char* value;   // default; nullptr: not in a default board
    const char* comment; // written into the default file
};

// Serves both as the default board and as the list of names checkBoardKey accepts. A row with a
// null value is therefore a legal key that a new board lacks. The default counts fit the default
// calibrations: 835 * 0.058 = 48.43 and 899 * 0.0055627907 = 5.0, the voltages in the notes.
constexpr std::array kBoardKeys{
    KeyInfo{"type", Kind::Byte, "0x06", "# information byte 1 (0x86 = PSU with slave flag)"},
    KeyInfo{"mode", Kind::Byte, "0x00", nullptr},
    KeyInfo{"revision", Kind::Byte, "0x01", nullptr},
    KeyInfo{"serial", Kind::Serial, "TKPSU-0000000001", "# 16 characters"},
    KeyInfo{"sw_version", Kind::U16, "0x0105", nullptr},
    KeyInfo{"sw_date", Kind::Date, "Jan 05 2024", "# 11 characters"},
    KeyInfo{"base", Kind::U16, "0x0010", "# reply to command 7"},
    KeyInfo{"status", Kind::Byte, "0x00", "# readings byte 0 (bit 0 power on/off, bit 4 watchdog)"},
    KeyInfo{"v1", Kind::U16, "835", "# raw counts of the readings (48.4 V)"},
    KeyInfo{"v2", Kind::U16, "207", "# 12.0 V"},
    KeyInfo{"vp", Kind::U16, "834", "# 48.4 V"},
    KeyInfo{"temp", Kind::U16, "412", "# 25.0 C"},
    KeyInfo{"v5", Kind::U16, "899", "# 5.0 V"},
    KeyInfo{"i5", Kind::U16, "312", "# 1.0 A"},
    KeyInfo{"power_cycles", Kind::U16, "3", nullptr},
    KeyInfo{"power_cycles_wdog", Kind::Byte, "0", nullptr},
    KeyInfo{"power_cycles_overtemp", Kind::Byte, "0", nullptr},
    KeyInfo{"gpio", Kind::Gpio, "0x05 0x06 0x07 0x08 0x09 0x0a", "# command 38, six bytes"},
    KeyInfo{"fan", Kind::Byte, "0", "# last command 33 byte"},
    KeyInfo{"on_delay", Kind::U32, "0", "# command 34, seconds"},
    KeyInfo{"off_delay", Kind::U32, "0", nullptr},
    KeyInfo{"v2_ctrl", Kind::Byte, "0x00", "# command 35 byte"},
    KeyInfo{"wdog_time", Kind::Byte, "0", "# command 36"},
    KeyInfo{"wdog_signal", Kind::Byte, "0", nullptr},
    KeyInfo{"wdog_resets", Kind::U32, "0", "# count of command 37"},
    KeyInfo{"saves", Kind::U32, "0", "# count of command 39"},
    KeyInfo{"eeprom.fan", Kind::Byte, "0", "# the settings as last saved by command 39"},
    KeyInfo{"eeprom.on_delay", Kind::U32, "0", nullptr},
    KeyInfo{"eeprom.off_delay", Kind::U32, "0", nullptr},
    KeyInfo{"eeprom.v2_ctrl", Kind::Byte, "0x00", nullptr},
    KeyInfo{"eeprom.wdog_time", Kind::Byte, "0", nullptr},
    KeyInfo{"eeprom.wdog_signal", Kind::Byte, "0", nullptr},
    KeyInfo{"eeprom.gpio", Kind::Gpio, "0x05 0x06 0x07 0x08 0x09 0x0a", nullptr},
    KeyInfo{"calib_select", Kind::Byte, "0", "# number selected by command 22"},
    KeyInfo{"calib_set_bits", Kind::U32, "0x00000000", "# bit n: calibration n set"},
    KeyInfo{"calib.0", Kind::Calib, "0 0.058", "# zero span (decimal, or 0x bit patterns)"},
    KeyInfo{"calib.1", Kind::Calib, "0 0.058", nullptr},
    KeyInfo{"calib.2", Kind::Calib, "0 0.058", nullptr},
    KeyInfo{"calib.3", Kind::Calib, "0 0.0055627907", nullptr},
    KeyInfo{"calib.4", Kind::Calib, "-112.5 0.005", nullptr},
    KeyInfo{"calib.5", Kind::Calib, "0 1.0", nullptr},
    KeyInfo{"calib.6", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.7", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.8", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.9", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.10", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.11", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.12", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.13", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.14", Kind::Calib, "0 1", nullptr},
    KeyInfo{"calib.15", Kind::Calib, "0 1", nullptr},
    KeyInfo{"transfers", Kind::U32, "0", "# transfers made to this board so far"},
    KeyInfo{"fail_from", Kind::U32, nullptr, nullptr},
    KeyInfo{"pointer", Kind::Byte, nullptr, nullptr},
};

// Same double use for a bus. The Text rows pass checkValue unseen, so their rules are in
// checkBusKey; a new Text key needs its own test there.
constexpr std::array kBusKeys{
    KeyInfo{"nack", Kind::Errno, "EREMOTEIO",
            "# errno of a transfer to an absent address (or ENXIO)"},
    KeyInfo{"funcs", Kind::Text, "normal", "# normal | refuse[:ERRNO] | tenbit | a mask"},
    KeyInfo{"claimed", Kind::Text, "",
            "# addresses claimed by a kernel driver: I2C_SLAVE gives EBUSY"},
    KeyInfo{"open_error", Kind::Errno, nullptr, nullptr},
    KeyInfo{"bus_speed", Kind::U32, nullptr, nullptr},
    KeyInfo{"bus_time_ns", Kind::Text, nullptr, nullptr},
};

// Commands of the board, by what a write of them stores.
constexpr std::uint8_t kCmdBase = 7;
constexpr std::uint8_t kCmdInfo = 16;
constexpr std::uint8_t kCmdCalibNumber = 22;
constexpr std::uint8_t kCmdCalibValues = 24;
constexpr std::uint8_t kCmdReadings = 32;
constexpr std::uint8_t kCmdFan = 33;
constexpr std::uint8_t kCmdOnOff = 34;
constexpr std::uint8_t kCmdV2 = 35;
constexpr std::uint8_t kCmdWatchdog = 36;
constexpr std::uint8_t kCmdWatchdogReset = 37;
constexpr std::uint8_t kCmdGpio = 38;
constexpr std::uint8_t kCmdSave = 39;
// Compared with the low seven bits of the type, without the slave flag.
constexpr unsigned kTypePoePsu = 6;

// Each name has a twin with the prefix "eeprom." in kBoardKeys. A new saved setting needs both
// rows there and a larger array size here.
constexpr std::array<const char*, 7> kSavedKeys{"fan",       "on_delay",    "off_delay", "v2_ctrl",
                                                "wdog_time", "wdog_signal", "gpio"};

// 0x06 and 0x86 both match, since 0x86 & 0x7f = 6. A board without a readable type counts as 0 and
// so is not a PSU.
bool isPoePsu(const Section& b)
{
    return (boardNumber(b, "type", 0) & 0x7f) == kTypePoePsu;
}

// Low byte first: 835 is 0x0343 and goes out as 43 03. Higher bits are dropped.
void put16(std::vector<std::uint8_t>& out, unsigned long v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

// Low half first, so the four bytes are little-endian as well: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Writes exactly width bytes. Short or absent text is filled up with zeros and long text is cut,
// so the fields behind it keep their place. Text of full width has no terminator.
void putText(std::vector<std::uint8_t>& out, const Section& b, const char* key, size_t width)
{
    const std::string* v = b.find(key);
    for (size_t i = 0; i < width; ++i)
    {
        out.push_back(v && i < v->size() ? static_cast<std::uint8_t>((*v)[i]) : 0);
    }
}

// Gives six bytes whatever the state holds: missing numbers stay 0 and extra ones are ignored, so
// a state file edited by hand cannot change the reply length.
std::vector<std::uint8_t> gpioBytes(const Section& b, const char* key)
{
    std::vector<std::uint8_t> out(6, 0);
    const std::string* v = b.find(key);
    auto list = v ? parseNumberList(*v) : std::nullopt;
    for (size_t i = 0; list && i < 6 && i < list->size(); ++i)
        out[i] = static_cast<std::uint8_t>((*list)[i]);
    return out;
}

struct Calib
{
    float zero = 0.0F;
    float span = 0.0F;
};

// Trimmed first, so that a leading blank is not taken for the separator. "-112.5 0.005" gives zero
// -112.5 and span 0.005; a single number is refused.
std::optional<Calib> parseCalib(std::string_view text)
{
    text = trim(text);
    size_t sp = text.find_first_of(" \t");
    if (sp == std::string_view::npos)
        return std::nullopt;
    auto zero = parseFloat(text.substr(0, sp));
    auto span = parseFloat(text.substr(sp + 1));
    if (!zero || !span)
        return std::nullopt;
    return Calib{*zero, *span};
}

// The length is fixed at 3 + 16 + 2 + 11 = 32 bytes. mode comes before type, which is why type is
// byte 1.
std::vector<std::uint8_t> infoReply(const Section& b)
{
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(boardNumber(b, "mode", 0)));
    out.push_back(static_cast<std::uint8_t>(boardNumber(b, "type", 0)));
    out.push_back(static_cast<std::uint8_t>(boardNumber(b, "revision", 0)));
    putText(out, b, "serial", 16);
    put16(out, boardNumber(b, "sw_version", 0));
    putText(out, b, "sw_date", 11);
    return out;
}

std::vector<std::uint8_t> calibReply(const Section& b)
{
    // Command 22 can select up to 255, but the defaults end at calib.15. A number without a key is
    // answered with zero and span 0, in the usual 13 bytes.
    unsigned long number = boardNumber(b, "calib_select", 0);
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(number));
    put32(out, static_cast<std::uint32_t>(boardNumber(b, "calib_set_bits", 0)));
    Calib c;
    if (const std::string* v = b.find("calib." + std::to_string(number)))
        c = parseCalib(*v).value_or(Calib{});
    // The float's bit pattern is sent, not a rounded number: 1.0 is 0x3f800000 and goes out as 00
    // 00 80 3f.
    put32(out, std::bit_cast<std::uint32_t>(c.zero));
    put32(out, std::bit_cast<std::uint32_t>(c.span));
    return out;
}

// Wire order of the readings block: the board temperature comes fourth.
std::vector<std::uint8_t> readingsReply(const Section& b)
{
    // 17 bytes: the status, five 16-bit values, two single-byte counters, then v5 and i5. An
    // absent key is sent as 0, so the later fields do not shift.
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(boardNumber(b, "status", 0)));
    for (const char* key : {"v1", "v2", "vp", "temp", "power_cycles"})
        put16(out, boardNumber(b, key, 0));
    out.push_back(static_cast<std::uint8_t>(boardNumber(b, "power_cycles_wdog", 0)));
    out.push_back(static_cast<std::uint8_t>(boardNumber(b, "power_cycles_overtemp", 0)));
    put16(out, boardNumber(b, "v5", 0));
    put16(out, boardNumber(b, "i5", 0));
    return out;
}

// p must hold at least four bytes; boardWrite checks the length first. Each byte is widened before
// the shift, because a byte of 0x80 or more moved up by 24 would overflow a signed int. 10 27 00
// 00 gives 10000.
std::uint32_t le32(std::span<const std::uint8_t> p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// An absent or unreadable counter counts as 0, so the first call stores 1.
void count(Section& b, const char* key)
{
    b.set(key, std::to_string(boardNumber(b, key, 0) + 1));
}

// A setting the board lacks is skipped, and its earlier saved copy stays.
void save(Section& b)
{
    for (const char* key : kSavedKeys)
    {
        if (const std::string* v = b.find(key))
            b.set(std::string("eeprom.") + key, *v);
    }
    count(b, "saves");
}

// The result points into a constant table and stays valid; null means the name is unknown.
const KeyInfo* findKey(std::span<const KeyInfo> table, std::string_view key)
{
    for (const auto& k : table)
    {
        if (key == k.key)
            return &k;
    }
    return nullptr;
}

// Returns an empty string for a good value, otherwise the reason, which setKey puts into its error
// text.
std::string checkValue(Kind kind, const std::string& value)
{
    auto n = parseNumber(value);
    switch (kind)
    {
    case Kind::Byte:
        return n && *n <= 0xff ? "" : "needs a number 0..255";
    case Kind::U16:
        return n && *n <= 0xffff ? "" : "needs a number 0..65535";
    case Kind::U32:
        return n && *n <= 0xffffffffUL ? "" : "needs a 32-bit number";
    case Kind::Serial:
        return value.size() <= 16 ? "" : "at most 16 characters";
    case Kind::Date:
        return value.size() <= 11 ? "" : "at most 11 characters";
    case Kind::Gpio:
    {
        // Exactly six numbers of at most 255, so gpioBytes neither pads nor cuts a value accepted
        // here.
        auto list = parseNumberList(value);
        bool ok = list && list->size() == 6;
        for (size_t i = 0; ok && i < 6; ++i)
            ok = (*list)[i] <= 0xff;
        return ok ? "" : "needs six bytes";
    }
    case Kind::Calib:
        return parseCalib(value) ? "" : "needs 'zero span'";
    case Kind::Errno:
        return parseErrno(value) ? "" : "needs an errno name or number";
    case Kind::Fault:
        return checkFault(value);
    case Kind::Text:
        return "";
    }
    return "";
}

void fillSection(Section& s, std::span<const KeyInfo> table)
{
    for (const auto& k : table)
    {
        // Optional keys such as fail_from are left out, and readers must cope with their absence.
        if (!k.value)
            continue;
        s.set(k.key, k.value);
        // set takes only the key and the value, so the entry is looked up again to attach its
        // note.
        for (auto& e : s.entries)
        {
            if (k.comment && e.key == k.key)
                e.comment = k.comment;
        }
    }
}

} // namespace

// Absent and unreadable values both give the fallback, so a damaged state file yields a default
// and not an error.
unsigned long boardNumber(const Section& s, std::string_view key, unsigned long fallback)
{
    const std::string* v = s.find(key);
    auto n = v ? parseNumber(*v) : std::nullopt;
    return n ? *n : fallback;
}

void fillDefaultBoard(Section& board)
{
    fillSection(board, kBoardKeys);
}

void fillDefaultBus(Section& bus)
{
    fillSection(bus, kBusKeys);
}

std::string defaultStateText()
{
    StateFile f;
    Entry head;
    head.raw = "# TovikSim state of a simulated system (format: TovikSim/README.md)";
    // A new StateFile already has sections[0], ahead of the bus and the board, so the heading is
    // printed first.
    f.sections[0].entries.push_back(head);
    fillDefaultBus(f.addBus(1));
    fillDefaultBoard(f.addBoard(1, 0x10));
    return formatState(f);
}

std::vector<std::uint8_t> boardReply(const Section& board, std::uint8_t cmd)
{
    // An empty result means there is no data for this command. Commands 7, 16 and 24 are answered
    // for every board type; the ones after the type check only for a PSU.
    std::vector<std::uint8_t> out;
    switch (cmd)
    {
    case kCmdBase:
        put16(out, boardNumber(board, "base", 0));
        return out;
    case kCmdInfo:
        return infoReply(board);
    case kCmdCalibValues:
        return calibReply(board);
    default:
        break;
    }
    if (!isPoePsu(board))
        return out;
    if (cmd == kCmdReadings)
        return readingsReply(board);
    if (cmd == kCmdGpio)
        return gpioBytes(board, "gpio");
    return out;
}

// A write counts only with the exact payload length. Otherwise nothing is stored and no error is
// reported.
void boardWrite(Section& b, std::uint8_t cmd, std::span<const std::uint8_t> p)
{
    // Handled before the type check because calibration is common to all boards. The number
    // decides what the next command 24 returns.
    if (cmd == kCmdCalibNumber && p.size() == 1)
    {
        b.set("calib_select", std::to_string(p[0]));
        return;
    }
    if (!isPoePsu(b))
        return;
    if (cmd == kCmdFan && p.size() == 1)
        b.set("fan", std::to_string(p[0]));
    if (cmd == kCmdOnOff && p.size() == 8)
    {
        // Two little-endian numbers: 0a 00 00 00 3c 00 00 00 stores on_delay 10 and off_delay 60.
        b.set("on_delay", std::to_string(le32(p.subspan(0, 4))));
        b.set("off_delay", std::to_string(le32(p.subspan(4, 4))));
    }
    if (cmd == kCmdV2 && p.size() == 1)
        b.set("v2_ctrl", hex(p[0], 2));
    if (cmd == kCmdWatchdog && p.size() == 2)
    {
        b.set("wdog_time", std::to_string(p[0]));
        b.set("wdog_signal", std::to_string(p[1]));
    }
    // Commands 37 and 39 carry no data. With a payload they are neither counted nor carried out.
    if (cmd == kCmdWatchdogReset && p.empty())
        count(b, "wdog_resets");
    if (cmd == kCmdGpio && p.size() == 6)
        b.set("gpio", formatHexBytes(p));
    if (cmd == kCmdSave && p.empty())
        save(b);
}

std::string checkBoardKey(const std::string& key, const std::string& value)
{
    // Fault keys and chaos are not in kBoardKeys, so they have to be handled before the lookup
    // would call them unknown.
    if (isFaultKey(key))
        return checkValue(Kind::Fault, value);
    if (key == "chaos")
        return checkChaos(value);
    const KeyInfo* k = findKey(kBoardKeys, key);
    // A bus key used on a board gets a hint: nack is answered with "a bus key (write bus.nack)".
    if (!k)
        return findKey(kBusKeys, key) ? "a bus key (write bus." + key + ")" : "unknown board key";
    return checkValue(k->kind, value);
}

std::string checkBusKey(const std::string& key, const std::string& value)
{
    const KeyInfo* k = findKey(kBusKeys, key);
    if (!k)
        return "unknown bus key";
    if (key == "funcs")
    {
        // For "refuse:EIO" the part after the seven characters of "refuse:" is checked as an
        // errno. A bare number is taken as a mask.
        bool ok = value == "normal" || value == "tenbit" || value == "refuse" ||
                  parseNumber(value) ||
                  (value.rfind("refuse:", 0) == 0 && parseErrno(value.substr(7)));
        return ok ? "" : "funcs is normal, refuse[:ERRNO], tenbit or a mask";
    }
    if (key == "claimed")
    {
        auto list = parseNumberList(value);
        bool ok = list.has_value();
        // Up to 0x3ff, the ten-bit range, although boards themselves are limited to 0x7f.
        for (size_t i = 0; ok && i < list->size(); ++i)
            ok = (*list)[i] <= 0x3ff;
        return ok ? "" : "claimed is a list of addresses";
    }
    // Has no 32-bit limit, unlike bus_speed, which goes through checkValue as U32.
    if (key == "bus_time_ns")
        return parseNumber(value) ? "" : "needs a number";
    return checkValue(k->kind, value);
}

} // namespace toviksim
