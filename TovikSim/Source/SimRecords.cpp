// Record appenders and their parsers. A record is one write so that lines from
// several processes and threads never interleave.
#include "SimRecords.h"

#include "SimState.h"
#include "TovikSimState.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace toviksim
{

// Appends one-line records to files in the system's directory and parses them back into structs.
// Writers escape free text first, so a newline inside it cannot split a record, and the readers
// split each line into words before they unescape. Appending drops errors silently, while clearing
// a file, or reading a malformed number or an unknown trace event, throws Error. A record file
// that does not exist reads as no records.
void appendRecord(const std::string& dir, const char* file, std::string line)
{
    line += '\n';
    std::string path = dir + "/" + file;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n;
    do
    {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

// Creates the file if it is missing, so clearing a system that has recorded nothing yet succeeds.
void truncateRecord(const std::string& dir, const char* file)
{
    std::string path = dir + "/" + file;
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Error(path + ": cannot truncate");
    ::close(fd);
}

std::string escapeText(std::string_view text, bool spaceToo)
{
    std::string out;
    for (char ch : text)
    {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\')
        {
            out += "\\\\";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else if (c < 0x20 || c == 0x7f || (spaceToo && c == ' '))
        {
            // Always two hex digits, as unescapeText consumes exactly two after the x: byte 0x1b
            // becomes \x1b.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
        else
        {
            out += ch;
        }
    }
    return out;
}

std::string unescapeText(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size())
        {
            out += text[i];
            continue;
        }
        char next = text[++i];
        if (next == 'n')
        {
            out += '\n';
        }
        else if (next == 'x' && i + 2 < text.size())
        {
            // Here i is at the x, so the digits are at i + 1 and i + 2; the loop's own ++i then
            // moves past the second one. Digits that do not parse give '?' rather than an error.
            auto v = parseNumber("0x" + std::string(text.substr(i + 1, 2)));
            out += static_cast<char>(v.value_or('?'));
            i += 2;
        }
        else
        {
            out += next;
        }
    }
    return out;
}

namespace
{

std::vector<std::string> lines(const std::string& dir, const char* file)
{
    // Passing found makes readFile return an empty string for a missing file instead of throwing.
    bool found = false;
    std::string data = readFile(dir + "/" + file, &found);
    std::vector<std::string> out;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

// Splits off the next space-separated word.
std::string word(std::string_view& rest)
{
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string w(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return w;
}

// A lone "-" stands for an absent value and gives -1, the same as "-1". The empty word that word()
// returns at the end of a line does not parse, so a record cut short throws.
int number(const std::string& w, const std::string& line)
{
    if (w == "-")
        return -1;
    bool neg = !w.empty() && w[0] == '-';
    auto v = parseNumber(neg ? w.substr(1) : w);
    if (!v)
        throw Error("bad record: " + line);
    return neg ? -static_cast<int>(*v) : static_cast<int>(*v);
}

// The order of the word() calls is the record format: each call consumes one field from rest, so
// reordering them would shift all later fields.
TraceRecord parseTrace(const std::string& line)
{
    std::string_view rest = line;
    TraceRecord r;
    r.pid = number(word(rest), line);
    r.event = word(rest);
    r.bus = number(word(rest), line);
    if (r.event == "open")
    {
        r.err = number(word(rest), line);
    }
    else if (r.event == "ioctl")
    {
        r.request = word(rest);
        auto arg = parseNumber(word(rest));
        if (!arg)
            throw Error("bad record: " + line);
        r.arg = *arg;
        r.err = number(word(rest), line);
    }
    else if (r.event == "xfer")
    {
        r.addr = number(word(rest), line);
        std::string rw = word(rest);
        r.rw = rw.size() == 1 ? rw[0] : '?';
        r.size = word(rest);
        r.cmd = number(word(rest), line);
        r.err = number(word(rest), line);
        int n = number(word(rest), line);
        // A count of "-" gives -1 and reads no bytes. If the line has fewer bytes than n, the word
        // is empty and "0x" alone does not parse, so the record is refused.
        for (int i = 0; i < n; ++i)
        {
            auto b = parseNumber("0x" + word(rest));
            if (!b)
                throw Error("bad record: " + line);
            r.bytes.push_back(static_cast<std::uint8_t>(*b));
        }
    }
    else if (r.event != "close")
    {
        throw Error("bad record: " + line);
    }
    return r;
}

LogRecord parseLog(const std::string& line)
{
    std::string_view rest = line;
    LogRecord r;
    r.pid = number(word(rest), line);
    r.kind = word(rest);
    if (r.kind == "openlog")
    {
        std::string ident = word(rest);
        // The ident is a single word, so a space inside it has to arrive as \x20; "-" stands for
        // an empty one.
        r.ident = ident == "-" ? "" : unescapeText(ident);
        r.options = number(word(rest), line);
        r.facility = number(word(rest), line);
    }
    else if (r.kind == "syslog")
    {
        r.facility = number(word(rest), line);
        r.priority = number(word(rest), line);
        // Removes just the one separator. The text runs to the end of the line, and further
        // leading spaces belong to it.
        if (!rest.empty())
            rest.remove_prefix(1);
        r.text = unescapeText(rest);
    }
    // A kind other than these two is returned with its pid and kind alone, whereas parseTrace
    // throws on an event it does not know.
    return r;
}

} // namespace

std::vector<TraceRecord> readTrace(const std::string& dir)
{
    std::vector<TraceRecord> out;
    for (const auto& l : lines(dir, kTraceFile))
        out.push_back(parseTrace(l));
    return out;
}

std::vector<LogRecord> readLog(const std::string& dir)
{
    std::vector<LogRecord> out;
    for (const auto& l : lines(dir, kLogFile))
        out.push_back(parseLog(l));
    return out;
}

std::vector<ExitRecord> readExits(const std::string& dir)
{
    std::vector<ExitRecord> out;
    for (const auto& l : lines(dir, kExitsFile))
    {
        std::string_view rest = l;
        ExitRecord r;
        r.pid = number(word(rest), l);
        r.status = number(word(rest), l);
        out.push_back(r);
    }
    return out;
}

void clearTrace(const std::string& dir)
{
    truncateRecord(dir, kTraceFile);
}
void clearLog(const std::string& dir)
{
    truncateRecord(dir, kLogFile);
}
void clearExits(const std::string& dir)
{
    truncateRecord(dir, kExitsFile);
}

} // namespace toviksim
