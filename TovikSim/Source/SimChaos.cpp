// Seeded transfer faults of a board: "chaos = seed:S share:P kinds:K,..." in its
// section. Every transfer draws from a hash of the seed and its number, never
// from a generator kept in the state, so the same seed and the same sequence of
// transfers give the same faults in every process.
#include "SimChaos.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <linux/i2c.h>
#include <string_view>

namespace toviksim
{

namespace
{

// Decides for each transfer whether a board's "chaos" value makes it fail or mangles its reply.
// checkChaos and chaosFor share parseSettings, so a value that passes the check is one chaosFor
// can use. chaosFor hashes the seed and transfer number, compares the result with the share and
// draws one enabled kind into a ChaosHit. An errno hit takes the place of the transfer, while the
// other kinds concern I2C block reads and are carried out by chaosApply on the finished reply. The
// kinds are bit flags, so one number holds a set of them.
enum Kind : unsigned
{
    kErrno = 1U << 0,
    kShort = 1U << 1,
    kBytes = 1U << 2,
    kEcho = 1U << 3,
};

constexpr std::array<std::pair<std::string_view, Kind>, 4> kKindNames{{
    {"errno", kErrno},
    {"short", kShort},
    {"bytes", kBytes},
    {"echo", kEcho},
}};

// What a flaky I2C bus or a busy kernel driver hands back.
constexpr std::array<int, 9> kErrnos{EIO,       ENXIO,     EAGAIN, EBUSY,     ENODEV,
                                     ETIMEDOUT, EREMOTEIO, EPROTO, EOPNOTSUPP};

constexpr int kCmdCalibValues = 24;

struct Settings
{
    std::uint64_t seed = 1;
    double share = 0.0;
    unsigned kinds = kErrno | kShort | kBytes | kEcho;
};

// Turns "errno,short" into kErrno | kShort. One unknown name rejects the whole list, and an empty
// list is rejected too, so pickKind has at least one kind to choose from.
std::optional<unsigned> parseKinds(std::string_view text)
{
    unsigned kinds = 0;
    while (!text.empty())
    {
        size_t comma = text.find(',');
        std::string_view name = text.substr(0, comma);
        bool known = false;
        for (const auto& [n, k] : kKindNames)
        {
            if (name == n)
            {
                kinds |= k;
                known = true;
            }
        }
        if (!known)
            return std::nullopt;
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return kinds != 0 ? std::optional<unsigned>(kinds) : std::nullopt;
}

std::optional<double> parseShare(std::string_view text)
{
    std::string s(text);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The end check refuses trailing text such as "0.5x", and the negated range test also refuses
    // NaN, which fails both comparisons.
    if (s.empty() || end != s.c_str() + s.size() || !(v >= 0.0 && v <= 1.0))
        return std::nullopt;
    return v;
}

// Fields separated by blanks; unknown or malformed fields make the key bad.
std::optional<Settings> parseSettings(std::string_view text)
{
    Settings s;
    bool haveShare = false;
    text = trim(text);
    while (!text.empty())
    {
        size_t blank = text.find_first_of(" \t");
        std::string_view field = text.substr(0, blank);
        text = blank == std::string_view::npos ? std::string_view{} : trim(text.substr(blank));
        size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        std::string_view name = field.substr(0, colon);
        std::string_view arg = field.substr(colon + 1);
        if (name == "seed")
        {
            auto n = parseNumber(arg);
            if (!n)
                return std::nullopt;
            s.seed = *n;
        }
        else if (name == "share")
        {
            auto v = parseShare(arg);
            if (!v)
                return std::nullopt;
            s.share = *v;
            haveShare = true;
        }
        else if (name == "kinds")
        {
            auto k = parseKinds(arg);
            if (!k)
                return std::nullopt;
            s.kinds = *k;
        }
        else
        {
            return std::nullopt;
        }
    }
    // Seed and kinds have defaults, but a share must be given. A repeated field takes its last
    // value.
    return haveShare ? std::optional<Settings>(s) : std::nullopt;
}

// The SplitMix64 step: neighbouring inputs, such as successive transfer numbers, give unrelated
// outputs.
std::uint64_t splitMix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

double unitInterval(std::uint64_t h)
{
    // Keeps the top 53 bits, which a double holds exactly, and scales them to 0 up to but not
    // including 1.
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

Kind pickKind(unsigned kinds, std::uint64_t h)
{
    std::array<Kind, 4> chosen{};
    size_t n = 0;
    for (const auto& entry : kKindNames)
    {
        if ((kinds & entry.second) != 0)
            chosen[n++] = entry.second;
    }
    // n must not be 0 here; parseKinds and the default in Settings see to that.
    return chosen[h % n];
}

} // namespace

std::string checkChaos(const std::string& value)
{
    return parseSettings(value) ? ""
                                : "chaos is seed:N share:0..1 kinds:errno,short,bytes,echo "
                                  "(share needed)";
}

std::optional<ChaosHit> chaosFor(const Section& board, unsigned long transfer, bool read,
                                 bool i2cBlock, int cmd, std::size_t count)
{
    const std::string* v = board.find("chaos");
    if (v == nullptr || v->empty())
        return std::nullopt;
    auto s = parseSettings(*v);
    if (!s)
        return std::nullopt;
    // The transfer number is hashed before it meets the seed. A plain XOR would give seed 1 at
    // transfer 2 the same draw as seed 2 at transfer 1, both 3.
    std::uint64_t h = splitMix(s->seed ^ splitMix(transfer));
    // A share of 0 never hits and a share of 1 passes every transfer on to the draw of a kind.
    if (unitInterval(h) >= s->share)
        return std::nullopt;
    std::uint64_t h2 = splitMix(h);
    ChaosHit hit;
    hit.bits = splitMix(h2);
    bool blockRead = read && i2cBlock && count > 0;
    switch (pickKind(s->kinds, h2))
    {
    case kErrno:
        // Shifted because pickKind has used the low bits of h2; otherwise the errno could depend
        // on the kind drawn.
        hit.err = kErrnos[(h2 >> 8) % kErrnos.size()];
        return hit;
    case kShort:
        hit.shortRead = blockRead;
        // The remainder is below count, so the reply is truly shorter: a read of 32 gives 0 to 31
        // bytes.
        hit.count = blockRead ? (h2 >> 8) % count : 0;
        break;
    case kBytes:
        hit.randomBytes = blockRead;
        break;
    case kEcho:
        hit.wrongEcho = blockRead && cmd == kCmdCalibValues;
        break;
    }
    // A kind that does not fit the transfer is dropped, not redrawn, so fewer transfers than the
    // share may be affected.
    if (!hit.shortRead && !hit.randomBytes && !hit.wrongEcho)
        return std::nullopt;
    return hit;
}

void chaosApply(const ChaosHit& hit, i2c_smbus_data& data, std::vector<std::uint8_t>& bytes)
{
    if (hit.randomBytes)
    {
        std::uint64_t r = hit.bits;
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            r = splitMix(r);
            bytes[i] = static_cast<std::uint8_t>(r);
        }
    }
    // The XOR value lies between 1 and 255, never 0, so the byte is certain to change.
    if (hit.wrongEcho && !bytes.empty())
        bytes[0] = static_cast<std::uint8_t>(bytes[0] ^ (1 + hit.bits % 255));
    // The reply may already be shorter than requested through a board fault; the test keeps resize
    // from lengthening it.
    if (hit.shortRead && hit.count < bytes.size())
        bytes.resize(hit.count);
    // The client's block is rebuilt from bytes, so the returned data and the trace agree.
    data.block[0] = static_cast<std::uint8_t>(bytes.size());
    std::memcpy(data.block + 1, bytes.data(), bytes.size());
}

} // namespace toviksim
