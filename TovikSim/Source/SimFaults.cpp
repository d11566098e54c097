// Fault values of a board ("kind:arg") read and checked through the kind table.
#include "SimFaults.h"

#include <algorithm>

namespace toviksim
{

namespace
{

// Turns fault text such as "short:16" into a row of the kind table plus a number. checkFault and
// faultFor share one parser: the first passes a string to collect the reason, the second passes
// null and takes a bad value as no fault. A name found in the table settles the result at that
// row, good or bad, so the list of kinds is the reason given when no name matches.
std::optional<Fault> parseFault(std::string_view value, std::string* why)
{
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? "" : value.substr(colon + 1);
    for (const auto& k : kFaultKinds)
    {
        if (k.name != name)
            continue;
        std::optional<unsigned long> n;
        if (k.errnoArg)
        {
            if (auto e = parseErrno(arg))
                n = static_cast<unsigned long>(*e);
        }
        else
        {
            n = parseNumber(arg);
        }
        if (n && *n >= k.minArg && *n <= k.maxArg)
            return Fault{&k, *n};
        if (why)
            *why = k.errnoArg ? std::string(k.name) + " needs an errno"
                              : std::string(k.name) + " needs " + std::to_string(k.minArg) +
                                    ".." + std::to_string(k.maxArg);
        return std::nullopt;
    }
    if (why)
    {
        *why = "fault is ";
        for (size_t i = 0; i < kFaultKinds.size(); ++i)
        {
            *why += i == 0 ? "" : i + 1 == kFaultKinds.size() ? " or " : ", ";
            *why += std::string(kFaultKinds[i].name) + (kFaultKinds[i].errnoArg ? ":E" : ":K");
        }
    }
    return std::nullopt;
}

} // namespace

std::string checkFault(std::string_view value)
{
    std::string why;
    return parseFault(value, &why) ? "" : why;
}

bool isFaultKey(std::string_view key)
{
    if (key.substr(0, 6) != "fault.")
        return false;
    std::string_view rest = key.substr(6);
    for (std::string_view suffix : {".read", ".write"})
    {
        // The strict size test leaves a bare ".read" whole, and parseNumber then rejects it.
        if (rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix)
            rest.remove_suffix(suffix.size());
    }
    auto code = parseNumber(rest);
    return code && *code <= 255;
}

std::optional<Fault> faultFor(const Section& b, int cmd, bool read)
{
    if (cmd < 0)
        return std::nullopt;
    std::string base = "fault." + std::to_string(cmd);
    // A read of command 24 tries fault.24.read, then fault.24. A directed key that is present but
    // empty still hides the general one, leaving that direction without a fault.
    const std::string* v = b.find(base + (read ? ".read" : ".write"));
    if (!v)
        v = b.find(base);
    if (!v || v->empty())
        return std::nullopt;
    auto f = parseFault(*v, nullptr);
    if (!f || (f->kind->readsOnly && !read))
        return std::nullopt;
    return f;
}

std::string faultHelp()
{
    constexpr size_t kColumn = 39;
    std::string out;
    for (const auto& k : kFaultKinds)
    {
        std::string use = (out.empty() ? "Faults (board keys): fault.N=" : "                     fault.N=") +
                          std::string(k.name) + (k.errnoArg ? ":E" : ":K");
        // Pads "fault.N=errno:E" and its prefix from 36 to 39 characters so the help texts line
        // up; a longer use still gets one space.
        use.resize(std::max(use.size() + 1, kColumn), ' ');
        out += use + std::string(k.help) + "\n";
    }
    return out;
}

} // namespace toviksim
