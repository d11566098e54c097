// The public state API of TovikSimState.h, shared by the command and the tests.
#include "SimBoard.h"
#include "SimRecords.h"
#include "SimState.h"
#include "TovikSimState.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace toviksim
{

namespace
{

void requireDir(const std::string& dir)
{
    // With the error code argument a failed check gives false instead of a filesystem exception,
    // so callers see one kind of error. Only createDefault makes a directory.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        throw Error(dir + ": no such state directory");
}

// Creates what is missing from the top down: a bus with default keys, then the board. An existing
// board is returned unchanged.
Section& boardOrNew(StateFile& f, int bus, int addr)
{
    if (addr < 0 || addr > 0x7f)
        throw Error("board address must be 0x00..0x7f");
    if (!f.bus(bus))
        fillDefaultBus(f.addBus(bus));
    if (Section* b = f.board(bus, addr))
        return *b;
    Section& b = f.addBoard(bus, addr);
    fillDefaultBoard(b);
    return b;
}

Section& sectionFor(StateFile& f, int bus, int addr)
{
    if (bus < 0)
        throw Error("bus must be 0 or more");
    // kBus in place of a board address selects the section of the bus itself.
    if (addr == kBus)
    {
        if (Section* s = f.bus(bus))
            return *s;
        Section& s = f.addBus(bus);
        fillDefaultBus(s);
        return s;
    }
    return boardOrNew(f, bus, addr);
}

} // namespace

void createDefault(const std::string& dir, bool force)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw Error(dir + ": " + ec.message());
    LockedState st(dir, true);
    // Tested under the lock, so two processes starting together cannot both write the default.
    // Without force, existing records are kept as well.
    if (st.exists() && !force)
        return;
    st.replace(defaultStateText());
    for (const char* file : {kTraceFile, kLogFile, kExitsFile})
        truncateRecord(dir, file);
}

void setKey(const std::string& dir, int bus, int addr, const std::string& key,
            const std::string& value)
{
    requireDir(dir);
    // Checked before the lock is taken, so a bad value changes nothing. Setting one key of an
    // absent board creates that board with defaults for the rest.
    std::string why = addr == kBus ? checkBusKey(key, value) : checkBoardKey(key, value);
    if (!why.empty())
        throw Error(key + "=" + value + ": " + why);
    LockedState st(dir, true);
    sectionFor(st.file(), bus, addr).set(key, value);
    st.save();
}

void unsetKey(const std::string& dir, int bus, int addr, const std::string& key)
{
    requireDir(dir);
    LockedState st(dir, true);
    Section* s = addr == kBus ? st.file().bus(bus) : st.file().board(bus, addr);
    // An absent section or key is no error, and the file is rewritten only if something was
    // erased.
    if (s && s->erase(key))
        st.save();
}

std::optional<std::string> getKey(const std::string& dir, int bus, int addr, const std::string& key)
{
    requireDir(dir);
    LockedState st(dir, false);
    Section* s = addr == kBus ? st.file().bus(bus) : st.file().board(bus, addr);
    const std::string* v = s ? s->find(key) : nullptr;
    if (!v)
        return std::nullopt;
    // Returned as a copy, because v points into the state held by st.
    return *v;
}

void removeBus(const std::string& dir, int bus)
{
    requireDir(dir);
    LockedState st(dir, true);
    if (st.file().removeBus(bus))
        st.save();
}

void removeBoard(const std::string& dir, int bus, int addr)
{
    requireDir(dir);
    LockedState st(dir, true);
    if (st.file().removeBoard(bus, addr))
        st.save();
}

void addDefaultBoard(const std::string& dir, int bus, int addr)
{
    requireDir(dir);
    LockedState st(dir, true);
    // Removing first resets an existing board to the defaults. The result is ignored, as the board
    // may be absent.
    st.file().removeBoard(bus, addr);
    boardOrNew(st.file(), bus, addr);
    st.save();
}

std::string stateText(const std::string& dir)
{
    requireDir(dir);
    LockedState st(dir, false);
    return formatState(st.file());
}

} // namespace toviksim
