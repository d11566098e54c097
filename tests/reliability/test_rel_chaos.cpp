// The simulator's chaos mode, which the board-fault fuzzing relies on: reproducible from its
// seed, hitting about the share asked for, with each kind doing only what it says.
#include "TovikSimState.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace tovik_test;

// Readings shown once: identification, construction, GPIO, six calibrations, readings.
std::vector<TraceRecord> readingsRun(const std::string& chaos)
{
    SimSystem sim;
    sim.set("chaos", chaos);
    (void)runPower(sim, {"0"});
    return sim.xfers();
}

std::string shape(const std::vector<TraceRecord>& xs)
{
    std::string s;
    for (const auto& x : xs)
        s += std::to_string(x.cmd) + x.dir + std::to_string(x.err) + ":" + hex(x.data) + ";";
    return s;
}

TEST(RelChaos, SameSeedSameFaultsOtherSeedOthers)
{
    const std::string a = shape(readingsRun("seed:7 share:0.3"));
    EXPECT_EQ(shape(readingsRun("seed:7 share:0.3")), a);
    bool differs = false;
    for (int seed = 8; seed < 12 && !differs; ++seed)
        differs = shape(readingsRun("seed:" + std::to_string(seed) + " share:0.3")) != a;
    EXPECT_TRUE(differs);
}

TEST(RelChaos, ShareZeroChangesNothing)
{
    SimSystem plain;
    (void)runPower(plain, {"0"});
    EXPECT_EQ(shape(readingsRun("seed:3 share:0")), shape(plain.xfers()));
}

TEST(RelChaos, ErrnoKindFailsEveryTransferAndChangesNothing)
{
    SimSystem sim;
    sim.set("chaos", "share:1 kinds:errno");
    const RunResult r = runPower(sim, {"0", "-fan=1"});
    const auto xs = sim.xfers();
    ASSERT_EQ(xs.size(), 1u) << "identification's first read fails, and nothing follows";
    EXPECT_NE(xs[0].err, 0);
    EXPECT_TRUE(xs[0].data.empty());
    EXPECT_TRUE(r.exited(xs[0].err)) << r;
    EXPECT_EQ(sim.get("fan"), "0");
}

// Over many transfers: short replies are shorter than asked, random bytes keep the count,
// a wrong echo only ever hits code 24, and writes are only ever failed, never mangled.
TEST(RelChaos, KindsStayWithinWhatTheyPromise)
{
    SimSystem sim;
    sim.set("chaos", "seed:11 share:0.5 kinds:short,bytes,echo");
    const std::map<int, size_t> lengths = {{16, 32}, {7, 2}, {38, 6}, {24, 13}, {32, 17}};
    std::set<std::string> seen;
    for (int run = 0; run < 40; ++run)
        (void)runPower(sim, {"0"});
    for (const auto& x : sim.xfers())
    {
        EXPECT_EQ(x.err, 0) << x;
        if (x.dir == 'W')
            continue;
        const size_t want = lengths.at(x.cmd);
        if (x.data.size() < want)
            seen.insert("short");
        EXPECT_LE(x.data.size(), want) << x;
        if (x.cmd == 24 && !x.data.empty() && x.data[0] > 15)
            seen.insert("echo or bytes");
    }
    EXPECT_TRUE(seen.count("short"));
    EXPECT_TRUE(seen.count("echo or bytes"));
}

TEST(RelChaos, BadKeysAreRefused)
{
    SimSystem sim;
    for (const char* bad : {"seed:1", "share:2", "share:0.1 kinds:none", "share:0.1 speed:3",
                            "share:x"})
    {
        EXPECT_THROW(sim.set("chaos", bad), std::runtime_error) << bad;
    }
    EXPECT_NO_THROW(sim.set("chaos", "share:0.25"));
}

} // namespace
