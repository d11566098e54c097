// The readings line formatter in process: the field table's console line is, byte for byte,
// what the console format gives, including the console's cut at 256 characters.
#include "ApTmReadings.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace
{

// The console line as it is written down, formatted the way the console formats it.
std::string expectedLine(const TovikPoePsuReadings_t& r)
{
    std::array<char, 257> buffer{};
    std::snprintf(buffer.data(), buffer.size(),
                  "\r Psu Levels %s: %2.1f, %s: %2.1f, %s: %2.1f, %s: %2.2f, %s: %2.3f, %s: %2.1f, "
                  "Status: 0x%02x, PC: %5u PCW: %3u PCOT: %3u\r",
                  "V1+", r.engReading[0], "V2+", r.engReading[1], " V+", r.engReading[2], "+5V",
                  r.engReading[3], "+5I", r.engReading[4], "Temp", r.engReading[5],
                  unsigned{r.supplyStatus}, unsigned{r.powerCycles}, unsigned{r.powerCyclesWdog},
                  unsigned{r.powerCyclesOverTemp});
    return buffer.data();
}

TovikPoePsuReadings_t readings(std::array<double, 6> eng, uint8_t status, uint16_t cycles,
                               uint8_t wdog, uint8_t overTemp)
{
    TovikPoePsuReadings_t r{};
    for (size_t i = 0; i < eng.size(); ++i)
    {
        r.engReading[i] = eng[i];
    }
    r.supplyStatus = status;
    r.powerCycles = cycles;
    r.powerCyclesWdog = wdog;
    r.powerCyclesOverTemp = overTemp;
    return r;
}

TEST(ReadingsLine, IsTheConsoleFormatOfTheReadings)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const TovikPoePsuReadings_t& r : {
             readings({48.43, 12.006, 48.37, 5.0011, 0.9995, 36.25}, 0x00, 3, 0, 0),
             readings({0.0, -0.04, 0.05, 0.004, 0.0005, -12.25}, 0x11, 0, 1, 2),
             readings({nan, -nan, inf, -inf, nan, inf}, 0xff, 65535, 255, 255),
             readings({1e9, 3800.08, 9.95, 99.995, 1.9996, 100.0}, 0x10, 9999, 99, 9),
             // 151 digits of temperature: the line is cut at 256 characters inside it.
             readings({12.0, 11.5, 12.0, 5.0, 1.0, 1e150}, 0x01, 12345, 6, 7),
         })
    {
        const std::string expected = expectedLine(r);
        std::array<char_t, AP_TM_READINGS_LINE_SIZE> line{};
        const size_t length = ApTmReadingsConsoleLine(&r, line);
        EXPECT_EQ(std::string(line.data()), expected);
        EXPECT_EQ(length, expected.size());
        if (std::isfinite(r.engReading[5]) && r.engReading[5] > 1e100)
        {
            EXPECT_EQ(length, 256U);
        }
    }
    std::array<char_t, AP_TM_READINGS_LINE_SIZE> line{'x'};
    EXPECT_EQ(ApTmReadingsConsoleLine(nullptr, line), 0U);
    EXPECT_EQ(line[0], '\0');
}

// The names other outputs publish, each on its own measurement.
TEST(ReadingsLine, FieldNamesAndMeasures)
{
    const std::array<std::string, TK_POE_PSU_MEASURE_MAX> names = {
        "v1_volts",      "v2_volts",        "vplus_volts",
        "rail_5v_volts", "rail_5v_amperes", "temperature_celsius"};
    for (size_t i = 0; i < ApTmReadingsFields.size(); ++i)
    {
        EXPECT_EQ(ApTmReadingsFields[i].pName, names[i]);
        EXPECT_EQ(static_cast<size_t>(ApTmReadingsFields[i].measure), i);
    }
}

} // namespace
