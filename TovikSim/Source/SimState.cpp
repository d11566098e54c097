// State file model: sections of ordered keys, comments kept, atomic write-back
// under an flock on state.lock so the preload in many processes and the
// command see one consistent system.
#include "SimState.h"

#include "TovikSimState.h"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace toviksim
{

namespace
{

// Parses the state text into sections of entries, lets callers edit them, and writes the result
// back under a lock. A LockedState takes the flock, then reuses the caller's cached parse if the
// generation and the file's stat data still match, or else reads and parses again. Edits through
// set, erase, add and remove raise flags; save writes when a flag is up or the file is missing.
// Unedited lines keep their raw text, so comments and layout survive. The lock is held until the
// LockedState is destroyed, and whoever saves or replaces needs the exclusive one.
struct ErrnoName
{
    int value;
    const char* name;
};

// Searched from the front in both directions. On Linux EAGAIN and EWOULDBLOCK are the same number,
// so parseErrno accepts either name and errnoName gives the earlier one, "EAGAIN".
constexpr std::array kErrnoNames{
    ErrnoName{EPERM, "EPERM"},         ErrnoName{ENOENT, "ENOENT"},
    ErrnoName{EINTR, "EINTR"},         ErrnoName{EIO, "EIO"},
    ErrnoName{ENXIO, "ENXIO"},         ErrnoName{EBADF, "EBADF"},
    ErrnoName{EAGAIN, "EAGAIN"},       ErrnoName{ENOMEM, "ENOMEM"},
    ErrnoName{EACCES, "EACCES"},       ErrnoName{EFAULT, "EFAULT"},
    ErrnoName{EBUSY, "EBUSY"},         ErrnoName{ENODEV, "ENODEV"},
    ErrnoName{EINVAL, "EINVAL"},       ErrnoName{ENOTTY, "ENOTTY"},
    ErrnoName{EPROTO, "EPROTO"},       ErrnoName{EOPNOTSUPP, "EOPNOTSUPP"},
    ErrnoName{ETIMEDOUT, "ETIMEDOUT"}, ErrnoName{EREMOTEIO, "EREMOTEIO"},
    ErrnoName{EAGAIN, "EWOULDBLOCK"},  ErrnoName{ENOSYS, "ENOSYS"},
};

// Counting '\r' as white space lets files with CRLF line ends parse; '\n' is not needed because
// lines are split on it beforehand.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

[[noreturn]] void fail(int line, const std::string& what)
{
    throw Error("state line " + std::to_string(line) + ": " + what);
}

// "[bus 1]" or "[board 1 0x10]"
Section parseHeader(std::string_view body, int lineNo)
{
    Section s;
    std::vector<std::string_view> words;
    while (true)
    {
        body = trim(body);
        if (body.empty())
            break;
        size_t end = 0;
        while (end < body.size() && !isSpace(body[end]))
            ++end;
        words.push_back(body.substr(0, end));
        body.remove_prefix(end);
    }
    // A missing word and a bad number fail alike, and the range is checked before the cast so that
    // a huge value cannot wrap into a valid int. "board 1 0x10" gives bus 1, addr 16.
    auto number = [&](size_t i, unsigned long max)
    {
        auto v = i < words.size() ? parseNumber(words[i]) : std::nullopt;
        if (!v || *v > max)
            fail(lineNo, "bad section header");
        return static_cast<int>(*v);
    };
    if (words.size() == 2 && words[0] == "bus")
    {
        s.kind = Section::Kind::Bus;
        s.bus = number(1, 1000000);
    }
    else if (words.size() == 3 && words[0] == "board")
    {
        s.kind = Section::Kind::Board;
        s.bus = number(1, 1000000);
        s.addr = number(2, 0x7f);
    }
    else
    {
        fail(lineNo, "unknown section");
    }
    return s;
}

Entry parseEntry(std::string_view line, int lineNo)
{
    Entry e;
    e.raw = std::string(line);
    std::string_view t = trim(line);
    // Blank and comment lines become entries with an empty key: lookups pass over them, and raw
    // writes them back in place.
    if (t.empty() || t.front() == '#')
        return e;
    // The first '=' splits the line, so a value may itself contain more of them.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        fail(lineNo, "expected key = value");
    e.key = std::string(trim(t.substr(0, eq)));
    if (e.key.empty())
        fail(lineNo, "empty key");
    std::string_view rest = trim(t.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"')
    {
        // There are no escapes: the next quote ends the value, and after it there may be nothing
        // but a comment.
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos)
            fail(lineNo, "unterminated quote");
        e.value = std::string(rest.substr(1, close - 1));
        rest = trim(rest.substr(close + 1));
        if (!rest.empty() && rest.front() != '#')
            fail(lineNo, "text after quoted value");
        e.comment = std::string(rest);
        return e;
    }
    // A '#' starts a comment at the start of the value or after white space.
    size_t hash = std::string_view::npos;
    // "a#b" is thus a whole value, while "a #b" is "a" with a comment. The i == 0 case covers an
    // empty value, because trim has already removed the space before the '#'.
    for (size_t i = 0; i < rest.size(); ++i)
    {
        if (rest[i] == '#' && (i == 0 || isSpace(rest[i - 1])))
        {
            hash = i;
            break;
        }
    }
    if (hash != std::string_view::npos)
    {
        e.comment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    e.value = std::string(trim(rest));
    return e;
}

std::string formatEntry(const Entry& e)
{
    if (!e.dirty)
        return e.raw;
    std::string v = e.value;
    // Quotes are added where parseEntry would otherwise trim the value, cut it at a '#' or take
    // its first character for an opening quote.
    bool quote = v.empty() ? false
                           : (isSpace(v.front()) || isSpace(v.back()) ||
                              v.find('#') != std::string::npos || v.front() == '"');
    std::string line = e.key + " = " + (quote ? "\"" + v + "\"" : v);
    // Comments line up at column 28: "mode = 5" has 8 characters and gets 20 spaces. A longer line
    // gets one space, which is still needed, since a '#' right after the value would be read as
    // part of it.
    if (!e.comment.empty())
        line += std::string(line.size() < 28 ? 28 - line.size() : 1, ' ') + e.comment;
    return line;
}

std::string headerOf(const Section& s)
{
    if (!s.raw.empty())
        return s.raw;
    if (s.kind == Section::Kind::Bus)
        return "[bus " + std::to_string(s.bus) + "]";
    return "[board " + std::to_string(s.bus) + " " + hex(static_cast<unsigned long>(s.addr), 2) +
           "]";
}

} // namespace

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<unsigned long> parseNumber(std::string_view text)
{
    text = trim(text);
    int base = 10;
    // The length test sends a bare "0x" to the decimal branch, where it fails at the x. A leading
    // zero does not mean octal: "010" is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    unsigned long v = 0;
    // from_chars accepts no sign and reports overflow; the end check refuses trailing characters,
    // as in "12a".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// Names must match in case. The number 0 passes here, so callers that need a real errno check for
// it themselves, as parseFault does with its minimum.
std::optional<int> parseErrno(std::string_view text)
{
    text = trim(text);
    for (const auto& n : kErrnoNames)
    {
        if (text == n.name)
            return n.value;
    }
    auto v = parseNumber(text);
    if (!v || *v > 4095)
        return std::nullopt;
    return static_cast<int>(*v);
}

const char* errnoName(int err)
{
    for (const auto& n : kErrnoNames)
    {
        if (n.value == err)
            return n.name;
    }
    return nullptr;
}

std::optional<float> parseFloat(std::string_view text)
{
    text = trim(text);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        // Hex gives the bits of the float, not its value: 0x3f800000 is 1.0. This allows exact
        // patterns, NaN included, to be stored. More than 32 bits is refused before the cast could
        // drop any.
        auto bits = parseNumber(text);
        if (!bits || *bits > 0xffffffffUL)
            return std::nullopt;
        return std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
    }
    // strtof needs a terminated string, which a view does not promise.
    std::string s(text);
    if (s.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtof does not clear errno on success, so an ERANGE left from an earlier call would
    // otherwise reject a good number.
    errno = 0;
    float v = std::strtof(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE)
        return std::nullopt;
    return v;
}

// Empty text is a good list with no items; nullopt means that an item was bad.
std::optional<std::vector<unsigned long>> parseNumberList(std::string_view text)
{
    std::vector<unsigned long> out;
    text = trim(text);
    while (!text.empty())
    {
        size_t end = 0;
        while (end < text.size() && !isSpace(text[end]) && text[end] != ',')
            ++end;
        auto v = parseNumber(text.substr(0, end));
        if (!v)
            return std::nullopt;
        out.push_back(*v);
        text.remove_prefix(end);
        // A run of spaces and commas counts as one separator, so "1, 2,,3" gives 1, 2, 3. A
        // leading comma leaves an empty first item and fails.
        while (!text.empty() && (isSpace(text.front()) || text.front() == ','))
            text.remove_prefix(1);
    }
    return out;
}

// The width counts digits without the "0x", and larger values are not cut: 5 at width 2 is "0x05",
// 256 is "0x100".
std::string hex(unsigned long value, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*lx", width, value);
    return buf;
}

// The output, such as "0x01 0xff", can be read back by parseNumberList.
std::string formatHexBytes(std::span<const unsigned char> bytes)
{
    std::string out;
    for (unsigned char b : bytes)
    {
        if (!out.empty())
            out += ' ';
        out += hex(b, 2);
    }
    return out;
}

// The pointer leads into the entry itself, so it must not be used after a set or erase on this
// section. If a key occurs twice, the first one counts, here as in set and erase.
const std::string* Section::find(std::string_view key) const
{
    for (const auto& e : entries)
    {
        if (!e.key.empty() && e.key == key)
            return &e.value;
    }
    return nullptr;
}

void Section::set(std::string_view key, std::string value)
{
    for (auto& e : entries)
    {
        if (!e.key.empty() && e.key == key)
        {
            // Setting the value a key already has raises no flag, so save can skip the write, and
            // the line keeps its original spacing.
            if (e.value != value)
            {
                e.value = std::move(value);
                e.dirty = true;
                changed = true;
            }
            return;
        }
    }
    // New keys go before the trailing blank lines so sections stay separated.
    size_t at = entries.size();
    while (at > 0 && entries[at - 1].key.empty() && trim(entries[at - 1].raw).empty())
        --at;
    Entry e;
    e.key = std::string(key);
    e.value = std::move(value);
    e.dirty = true;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
    changed = true;
}

// The whole line goes, including any comment on it.
bool Section::erase(std::string_view key)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
    {
        if (!it->key.empty() && it->key == key)
        {
            entries.erase(it);
            changed = true;
            return true;
        }
    }
    return false;
}

// The first section takes the lines before any header. Because it exists from the start,
// parseState and appendSection can call sections.back() without a check.
StateFile::StateFile()
{
    sections.emplace_back();
}

Section* StateFile::bus(int busNo)
{
    for (auto& s : sections)
    {
        if (s.kind == Section::Kind::Bus && s.bus == busNo)
            return &s;
    }
    return nullptr;
}

Section* StateFile::board(int busNo, int addr)
{
    for (auto& s : sections)
    {
        if (s.kind == Section::Kind::Board && s.bus == busNo && s.addr == addr)
            return &s;
    }
    return nullptr;
}

namespace
{
// The separator goes into the section before the new one, and must be added before push_back,
// which may move the sections and leave last dangling. A state with nothing in it yet gets no
// separator, so a new file does not begin with a blank line.
Section& appendSection(StateFile& f, Section s)
{
    // Keep a blank line between sections.
    Section& last = f.sections.back();
    bool blank = !last.entries.empty() && last.entries.back().key.empty() &&
                 trim(last.entries.back().raw).empty();
    if (!blank && !(f.sections.size() == 1 && last.entries.empty()))
    {
        Entry e;
        last.entries.push_back(e);
    }
    f.sections.push_back(std::move(s));
    f.sectionsChanged = true;
    return f.sections.back();
}
} // namespace

// Returns an existing section untouched, which keeps bus numbers unique; parseState would refuse a
// file with the same section twice.
Section& StateFile::addBus(int busNo)
{
    if (Section* s = bus(busNo))
        return *s;
    Section s;
    s.kind = Section::Kind::Bus;
    s.bus = busNo;
    return appendSection(*this, std::move(s));
}

Section& StateFile::addBoard(int busNo, int addr)
{
    if (Section* s = board(busNo, addr))
        return *s;
    Section s;
    s.kind = Section::Kind::Board;
    s.bus = busNo;
    s.addr = addr;
    return appendSection(*this, std::move(s));
}

bool StateFile::removeBus(int busNo)
{
    auto before = sections.size();
    // The boards on the bus go with it, since they carry the same bus number. The preamble is
    // spared whatever its bus field holds.
    std::erase_if(sections, [&](const Section& s)
                  { return s.kind != Section::Kind::Preamble && s.bus == busNo; });
    // Or-ed in, so a removal that finds nothing does not clear the flag of an earlier change.
    sectionsChanged |= sections.size() != before;
    return sections.size() != before;
}

bool StateFile::removeBoard(int busNo, int addr)
{
    auto before = sections.size();
    std::erase_if(sections, [&](const Section& s)
                  { return s.kind == Section::Kind::Board && s.bus == busNo && s.addr == addr; });
    sectionsChanged |= sections.size() != before;
    return sections.size() != before;
}

// Relies on flags alone; a value assigned directly in entries goes unnoticed unless its flags are
// raised too.
bool StateFile::changed() const
{
    if (sectionsChanged)
        return true;
    for (const auto& s : sections)
    {
        if (s.changed)
            return true;
    }
    return false;
}

// A kept state then formats as a fresh parse of the saved file would.
void StateFile::markSaved()
{
    for (auto& s : sections)
    {
        if (s.kind != Section::Kind::Preamble && s.raw.empty())
            s.raw = headerOf(s);
        for (auto& e : s.entries)
        {
            // Must come before dirty is cleared, because formatEntry returns the old raw text for
            // an entry that is not dirty.
            if (e.dirty)
                e.raw = formatEntry(e);
            e.dirty = false;
        }
        s.changed = false;
    }
    sectionsChanged = false;
}

StateFile parseState(std::string_view text)
{
    StateFile f;
    int lineNo = 0;
    while (!text.empty())
    {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still parsed; formatState then ends it with one.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        std::string_view t = trim(line);
        if (!t.empty() && t.front() == '[')
        {
            size_t close = t.find(']');
            if (close == std::string_view::npos)
                fail(lineNo, "unterminated section header");
            std::string_view after = trim(t.substr(close + 1));
            if (!after.empty() && after.front() != '#')
                fail(lineNo, "text after section header");
            Section s = parseHeader(t.substr(1, close - 1), lineNo);
            // Checked before the section is added, as it would otherwise find itself.
            bool dup = s.kind == Section::Kind::Bus ? f.bus(s.bus) != nullptr
                                                    : f.board(s.bus, s.addr) != nullptr;
            if (dup)
                fail(lineNo, "duplicate section");
            // The whole header line is kept because a comment after the ']' is stored nowhere
            // else.
            s.raw = std::string(line);
            f.sections.push_back(std::move(s));
            continue;
        }
        f.sections.back().entries.push_back(parseEntry(line, lineNo));
    }
    return f;
}

// Reverses parseState: text that was parsed and not edited comes back byte for byte, apart from a
// newline added at the end if it had none.
std::string formatState(const StateFile& state)
{
    std::string out;
    out.reserve(4096);
    for (const auto& s : state.sections)
    {
        if (s.kind != Section::Kind::Preamble)
        {
            out += s.raw.empty() ? headerOf(s) : s.raw;
            out += '\n';
        }
        for (const auto& e : s.entries)
        {
            if (e.dirty)
                out += formatEntry(e);
            else
                out += e.raw;
            out += '\n';
        }
    }
    return out;
}

// Passing found is how a caller allows the file to be missing: it is set to false and the result
// is empty. Without it a missing file throws like any other failure.
std::string readFile(const std::string& path, bool* found)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        int err = errno;
        if (err == ENOENT && found)
        {
            *found = false;
            return {};
        }
        throw Error(path + ": " + std::strerror(err));
    }
    std::string data;
    char buf[8192];
    while (true)
    {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            throw Error(path + ": " + std::strerror(err));
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (found)
        *found = true;
    return data;
}

namespace
{
void fillKey(StateKey& key, const struct stat& st)
{
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = st.st_size;
    key.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
} // namespace

// Readers see either the old file or the new one, never a part of it: the data goes to a temporary
// file in the same directory, which rename then puts in place in one step. The pid and thread id
// in its name keep concurrent writers apart.
StateKey writeFileAtomic(const std::string& path, std::string_view data)
{
    std::string tmp =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Error(tmp + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size())
    {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Error(tmp + ": " + std::strerror(err));
        }
        // A write may take less than it was given, so the loop continues from where it stopped.
        done += static_cast<size_t>(n);
    }
    // A rename keeps the inode, its size and its modification time.
    StateKey key;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0)
        fillKey(key, st);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
    {
        int err = errno;
        ::unlink(tmp.c_str());
        throw Error(path + ": " + std::strerror(err));
    }
    return key;
}

namespace
{

// state.lock holds the generation of the state file as 16 hex digits. File times
// are too coarse to tell two quick writes of the same size apart; the generation
// is not. It starts at random, so a directory made again under the same name
// does not repeat the generations of the one before.
std::optional<std::uint64_t> readGeneration(int lockFd)
{
    // Sixteen digits and the newline. A lock file just created is empty and gives nullopt, which
    // the constructor takes as a reason not to use the cache.
    char buf[17];
    ssize_t n = ::pread(lockFd, buf, sizeof buf, 0);
    if (n != 17 || buf[16] != '\n')
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(buf, buf + 16, v, 16);
    if (ec != std::errc() || end != buf + 16)
        return std::nullopt;
    return v;
}

std::uint64_t firstGeneration()
{
    std::uint64_t v = 0;
    // With GRND_NONBLOCK the call fails instead of waiting when the random pool is not ready; the
    // clock and the pid then supply a starting value.
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v)
    {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        v = static_cast<std::uint64_t>(t.tv_nsec) ^ static_cast<std::uint64_t>(t.tv_sec) << 30 ^
            static_cast<std::uint64_t>(::getpid()) << 40;
    }
    return v;
}

void writeGeneration(int lockFd, std::uint64_t v, const std::string& lockPath)
{
    // Room for 16 digits, the newline and the terminator, of which 17 bytes are written. The
    // length is fixed, so a new generation overwrites the old one exactly and no truncation is
    // needed: 255 is stored as 00000000000000ff.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%016llx\n", static_cast<unsigned long long>(v));
    ssize_t n;
    do
    {
        n = ::pwrite(lockFd, buf, 17, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 17)
        throw Error(lockPath + ": cannot write the generation");
}

} // namespace

LockedState::LockedState(const std::string& dir, bool exclusive, StateCache* cache)
    : dir_(dir), cache_(cache)
{
    std::string lockPath = dir + "/state.lock";
    if (cache_ && cache_->dir != dir)
    {
        cache_->valid = false;
        cache_->dir = dir;
    }
    // The lock is on a file of its own because each save renames a new file over state, and a
    // flock on the replaced one would no longer keep others out.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0)
        throw Error(lockPath + ": " + std::strerror(errno));
    while (::flock(lockFd_, exclusive ? LOCK_EX : LOCK_SH) != 0)
    {
        if (errno != EINTR)
        {
            int err = errno;
            // The destructor does not run when a constructor throws, so the descriptor has to be
            // closed here and in the catch below.
            release();
            throw Error(lockPath + ": " + std::strerror(err));
        }
    }
    try
    {
        StateKey key;
        auto generation = readGeneration(lockFd_);
        key.generation = generation.value_or(0);
        struct stat st
        {
        };
        // Taken before the read: if something that ignores the lock changes the file in between,
        // the key describes the older file and the next lock reads again.
        bool keyed = generation.has_value() && ::stat((dir + "/state").c_str(), &st) == 0;
        if (keyed)
            fillKey(key, st);
        // The generation reveals saves made through this class; inode, size and time reveal a file
        // edited by other means. On a match the cached parse is used and the file is not read.
        if (cache_ && keyed && cache_->valid && cache_->dir == dir && cache_->key == key)
        {
            exists_ = true;
            return;
        }
        // Cleared before parsing, so that an exception cannot leave the cache marked valid with a
        // key that does not match its contents.
        if (cache_)
            cache_->valid = false;
        std::string text = readFile(dir + "/state", &exists_);
        file() = parseState(text);
        if (cache_ && keyed && exists_)
        {
            cache_->key = key;
            cache_->valid = true;
        }
    }
    catch (...)
    {
        release();
        throw;
    }
}

// May be called more than once, since the descriptor is set to -1 after closing.
void LockedState::release()
{
    if (lockFd_ >= 0)
        ::close(lockFd_); // releases the flock
    lockFd_ = -1;
}

LockedState::~LockedState()
{
    // Edits that were not saved must not outlive the lock.
    if (cache_ && file().changed())
        cache_->valid = false;
    release();
}

void LockedState::write(std::string_view text)
{
    // The generation first: a writer that dies between the two leaves a needless re-read.
    std::string lockPath = dir_ + "/state.lock";
    auto old = readGeneration(lockFd_);
    // If the generation was 7, the lock file says 8 before state is replaced. Should the process
    // die there, cached keys with 7 no longer match and the unchanged state is merely parsed
    // again. In the opposite order, a new file could stand under the old generation.
    std::uint64_t generation = old ? *old + 1 : firstGeneration();
    writeGeneration(lockFd_, generation, lockPath);
    StateKey key = writeFileAtomic(dir_ + "/state", text);
    key.generation = generation;
    exists_ = true;
    if (cache_)
    {
        cache_->key = key;
        cache_->valid = key.size >= 0;
    }
}

void LockedState::save()
{
    // A missing file is written even if nothing was edited, so save also creates an empty state.
    if (exists_ && !file().changed())
        return;
    // If the write throws, the cache stays invalid; write sets it valid again once the new file is
    // in place.
    if (cache_)
        cache_->valid = false;
    write(formatState(file()));
    // Follows the write so that a failed save leaves the changed flags up and can be tried again.
    file().markSaved();
}

void LockedState::replace(std::string_view text)
{
    if (cache_)
        cache_->valid = false;
    // Parsing first means that bad text throws before the file is touched. The text is then
    // written exactly as given, and a fresh parse has no flags to clear.
    file() = parseState(text);
    write(text);
}

} // namespace toviksim
