// The records a simulated system keeps for tests: trace, log and exits, each
// line appended with one write(2) on an O_APPEND descriptor.
#pragma once

#include <string>
#include <string_view>

namespace toviksim
{

inline constexpr const char* kTraceFile = "trace";
inline constexpr const char* kLogFile = "log";
inline constexpr const char* kExitsFile = "exits";

// Appends line and a newline in one write; errors are ignored (a record must
// never change what the program sees).
void appendRecord(const std::string& dir, const char* file, std::string line);
void truncateRecord(const std::string& dir, const char* file);

// Backslash as "\\", newline as "\n", other control bytes (and, with spaceToo,
// spaces) as "\xHH".
std::string escapeText(std::string_view text, bool spaceToo);
std::string unescapeText(std::string_view text);

} // namespace toviksim
