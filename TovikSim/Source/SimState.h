// The state file of a simulated system: parse, edit and write it back without
// losing the comments and layout a person gave it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace toviksim
{

struct Entry
{
    std::string key; // empty: a comment or blank line kept as raw
    std::string value;
    std::string comment; // "# ..." after the value, if any
    std::string raw;     // the line as read; written back while not dirty
    bool dirty = false;
};

struct Section
{
    enum class Kind
    {
        Preamble,
        Bus,
        Board
    };
    Kind kind = Kind::Preamble;
    int bus = 0;
    int addr = 0;
    std::string raw; // header line as read
    std::vector<Entry> entries;
    bool changed = false; // by set or erase since the last read or save

    [[nodiscard]] const std::string* find(std::string_view key) const;
    void set(std::string_view key, std::string value);
    bool erase(std::string_view key);
};

struct StateFile
{
    std::vector<Section> sections; // sections[0] is the preamble

    StateFile();
    [[nodiscard]] Section* bus(int bus);
    [[nodiscard]] Section* board(int bus, int addr);
    Section& addBus(int bus);
    Section& addBoard(int bus, int addr);
    bool removeBus(int bus); // with its boards
    bool removeBoard(int bus, int addr);

    // Anything changed since it was read or last saved.
    [[nodiscard]] bool changed() const;
    void markSaved(); // the file now holds what formatState gives

    bool sectionsChanged = false; // a section added or removed
};

StateFile parseState(std::string_view text); // throws Error
std::string formatState(const StateFile& state);

// What identifies one version of a state file: the generation every write under
// the lock bumps in state.lock, and the file's identity for edits made without it.
struct StateKey
{
    std::uint64_t generation = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;

    bool operator==(const StateKey&) const = default;
};

// A parsed state kept between calls by one process while the file is unchanged.
// The caller serialises its use (one LockedState at a time).
struct StateCache
{
    std::string dir;
    bool valid = false;
    StateKey key;
    StateFile file;
};

// The state of a directory, held under flock(state.lock) for the object's life.
// With a cache, the parsed state is reused while the key of the file matches.
class LockedState
{
  public:
    LockedState(const std::string& dir, bool exclusive,
                StateCache* cache = nullptr); // throws Error
    ~LockedState();
    LockedState(const LockedState&) = delete;
    LockedState& operator=(const LockedState&) = delete;

    [[nodiscard]] bool exists() const
    {
        return exists_;
    }
    StateFile& file()
    {
        return cache_ ? cache_->file : file_;
    }
    void save();                          // atomic replace when changed; throws Error
    void replace(std::string_view text); // a whole new file, saved at once; throws Error
    [[nodiscard]] const std::string& dir() const
    {
        return dir_;
    }

  private:
    void write(std::string_view text);
    void release();

    std::string dir_;
    int lockFd_ = -1;
    bool exists_ = false;
    StateFile file_;
    StateCache* cache_ = nullptr;
};

// Value syntax shared by the parser, the board model and the command.
std::optional<unsigned long> parseNumber(std::string_view text); // decimal or 0x-hex
std::optional<int> parseErrno(std::string_view text);            // number or E-name
const char* errnoName(int err);                                  // "EIO" or nullptr
std::optional<float> parseFloat(std::string_view text);          // decimal or 0x bit pattern
std::optional<std::vector<unsigned long>> parseNumberList(std::string_view text);
std::string formatHexBytes(std::span<const unsigned char> bytes); // "0x05 0x06"
std::string hex(unsigned long value, int width);
std::string_view trim(std::string_view text);

std::string readFile(const std::string& path, bool* found = nullptr); // throws Error
// Replaces path at once; the key (without generation) of what it wrote. Throws Error.
StateKey writeFileAtomic(const std::string& path, std::string_view data);

} // namespace toviksim
