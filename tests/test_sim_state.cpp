// The state of a simulated system as a person and a test edit it: the default
// system, the file format kept across write-backs, refused keys and values,
// broken files, and the TovikSim subcommands that edit and show it.
#include "TovikSimState.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using tovik_test::RunResult;
using tovik_test::SimSystem;

// Replaces the whole file without any checking, so broken text can be stored too. The temporary
// stream is closed at the end of the statement, so the text is on file before the next read.
void writeState(const SimSystem& sim, const std::string& text)
{
    std::ofstream(sim.dir() + "/state") << text;
}

// args holds what follows the program name and is taken by value because the name is inserted at
// the front.
RunResult tovikSim(const SimSystem& sim, std::vector<std::string> args)
{
    args.insert(args.begin(), "TovikSim");
    tovik_test::RunOptions opts;
    opts.program = tovik_test::envPath("TOVIKSIM_BIN");
    opts.simulated = false;
    return tovik_test::run(sim, args, opts);
}

TEST(SimState, DefaultSystemIsOnePoePsuBoardOnBusOne)
{
    SimSystem sim;
    struct Case
    {
        const char* key;
        const char* value;
    } cases[] = {
        {"type", "0x06"},
        {"base", "0x0010"},
        {"serial", "TKPSU-0000000001"},
        {"sw_date", "Jan 05 2024"},
        {"v1", "835"},
        {"v2", "207"},
        {"vp", "834"},
        {"temp", "412"},
        {"v5", "899"},
        {"calib.0", "0 0.058"},
        {"calib.3", "0 0.0055627907"},
        {"calib.4", "-112.5 0.005"},
        {"calib.5", "0 1.0"},
        {"calib_set_bits", "0x00000000"},
        {"transfers", "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim.get(c.key), c.value) << c.key;
    // kBus in place of a board address selects the settings of the bus itself.
    EXPECT_EQ(toviksim::getKey(sim.dir(), 1, toviksim::kBus, "nack"), "EREMOTEIO");
    // nullopt stands for anything absent: an unset key, a missing board or a missing bus.
    EXPECT_EQ(sim.get("fault.32"), std::nullopt);
    EXPECT_EQ(sim.get("type", 1, 0x11), std::nullopt) << "no other board";
    EXPECT_EQ(toviksim::getKey(sim.dir(), 2, toviksim::kBus, "nack"), std::nullopt)
        << "no other bus";
}

TEST(SimState, WriteBackKeepsCommentsUnknownKeysAndOrder)
{
    SimSystem sim;
    // The text mixes what a careless rewrite would lose: comments after values and headings, a
    // quoted # that belongs to the value, a key the simulator does not know, and an assignment
    // without spaces.
    const std::string before = "# my bench\n"
                               "[bus 1]\n"
                               "nack = ENXIO   # this controller\n"
                               "\n"
                               "[board 1 0x10]   # the PSU\n"
                               "type = 0x86\n"
                               "note = \"kept # as is\"\n"
                               "status = 0x00   # power bits\n"
                               "serial=SN-1\n";
    writeState(sim, before);
    EXPECT_EQ(sim.get("note"), "kept # as is");
    sim.set("status", "0x11");
    sim.set("v1", "1000");
    const std::string after = sim.stateText();
    // Everything ahead of the status line must stay identical byte for byte. The word occurs
    // nowhere earlier in the text, so find() stops at the right place.
    EXPECT_EQ(after.substr(0, after.find("status")), before.substr(0, before.find("status")));
    EXPECT_NE(after.find("status = 0x11"), std::string::npos);
    EXPECT_NE(after.find("# power bits"), std::string::npos) << "a changed line keeps its comment";
    // v1 was not in the file, so it is appended to the end of its board's section, and the
    // untouched serial line keeps its spacing.
    EXPECT_NE(after.find("serial=SN-1\nv1 = 1000\n"), std::string::npos) << after;
}

TEST(SimState, BadKeysAndValuesAreRefusedAndChangeNothing)
{
    SimSystem sim;
    const std::string before = sim.stateText();
    struct Case
    {
        int addr;
        const char* key;
        const char* value;
    } cases[] = {
        {0x10, "gpio", "1 2 3 4 5"},
        {0x10, "type", "256"},
        {0x10, "serial", "12345678901234567"},
        {0x10, "v1", "-1"},
        {0x10, "calib.4", "1"},
        {0x10, "calib.16", "0 1"},
        {0x10, "fault.32", "errno:nope"},
        {0x10, "fault.32", "short:33"},
        {0x10, "fault.256", "errno:5"},
        {0x10, "fualt.32", "errno:5"},
        {toviksim::kBus, "funcs", "sometimes"},
        {toviksim::kBus, "claimed", "0x10 zz"},
        {toviksim::kBus, "nack", "EWHAT"},
        {0x80, "type", "6"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(toviksim::setKey(sim.dir(), 1, c.addr, c.key, c.value), toviksim::Error)
            << c.key << "=" << c.value;
    // Comparing the whole text also shows that the refused address 0x80 did not create a board
    // section.
    EXPECT_EQ(sim.stateText(), before);
}

TEST(SimState, SettingOnANewBoardCreatesItWithDefaults)
{
    SimSystem sim;
    // Neither bus 3 nor a board on it exists yet, so this one call creates both, and the keys not
    // given take their defaults.
    sim.set("status", "0x01", 3, 0x13);
    EXPECT_EQ(sim.get("status", 3, 0x13), "0x01");
    EXPECT_EQ(sim.get("type", 3, 0x13), "0x06");
    EXPECT_EQ(toviksim::getKey(sim.dir(), 3, toviksim::kBus, "funcs"), "normal");
    sim.removeBoard(3, 0x13);
    EXPECT_EQ(sim.get("type", 3, 0x13), std::nullopt);
    EXPECT_TRUE(toviksim::getKey(sim.dir(), 3, toviksim::kBus, "funcs")) << "the bus stays";
    sim.removeBus(1);
    EXPECT_EQ(sim.get("type"), std::nullopt) << "its boards go with it";
}

TEST(SimState, BrokenFilesAreReportedWithTheirLine)
{
    SimSystem sim;
    struct Case
    {
        const char* text;
        const char* where;
    } cases[] = {
        {"[bus 1]\nnack\n", "line 2"},           {"[bus 1]\n[bus 1]\n", "line 2: duplicate"},
        {"[board 1 0x80]\n", "line 1"},          {"[boards 1]\n", "line 1"},
        {"[bus 1]\nnack = \"ENXIO\n", "line 2"},
    };
    for (const auto& c : cases)
    {
        // The file is overwritten for each row, so an error cannot stem from the text before it.
        writeState(sim, c.text);
        try
        {
            (void)sim.get("type");
            // Reached only when get() returned normally, which means the broken text was accepted.
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const toviksim::Error& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
        }
    }
}

// ---- the command

TEST(SimCommand, SetGetShowAndRemove)
{
    SimSystem sim;
    // One call can set several keys. Plain names go to the board and names starting with bus. to
    // its bus; without --bus and --addr these are bus 1 and address 0x10.
    RunResult r = tovikSim(
        sim, {"set", "--state", sim.dir(), "status=0x10", "fault.38=errno:EIO", "bus.nack=ENXIO"});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(sim.get("status"), "0x10");
    EXPECT_EQ(sim.get("fault.38"), "errno:EIO");
    EXPECT_EQ(toviksim::getKey(sim.dir(), 1, toviksim::kBus, "nack"), "ENXIO");

    r = tovikSim(sim, {"get", "--state", sim.dir(), "bus.nack"});
    EXPECT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "ENXIO\n");
    // An empty value deletes the key instead of storing an empty one, so the following get finds
    // nothing and exits with 1.
    ASSERT_TRUE(tovikSim(sim, {"set", "--state", sim.dir(), "fault.38="}).exited(0));
    r = tovikSim(sim, {"get", "--state", sim.dir(), "fault.38"});
    EXPECT_TRUE(r.exited(1)) << "an empty value removed it: " << r;

    ASSERT_TRUE(
        tovikSim(sim, {"set", "--state", sim.dir(), "--bus", "2", "--addr", "0x11", "type=0x07"})
            .exited(0));
    EXPECT_EQ(sim.get("type", 2, 0x11), "0x07");
    r = tovikSim(sim, {"show", "--state", sim.dir()});
    EXPECT_EQ(r.out, sim.stateText());
    // Without --addr the whole bus is removed, together with the board created on it above.
    ASSERT_TRUE(tovikSim(sim, {"remove", "--state", sim.dir(), "--bus", "2"}).exited(0));
    EXPECT_EQ(sim.stateText().find("[bus 2]"), std::string::npos);
}

TEST(SimCommand, UsageErrorsAndRefusals)
{
    SimSystem sim;
    struct Case
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"set", "--state", sim.dir(), "v1=0x10000"}, 1},
        {{"set", "--state", sim.dir(), "nonsense"}, 2},
        {{"set", "v1=1"}, 2},
        {{"frobnicate"}, 2},
        {{"init", "--state", sim.dir()}, 1},
        {{"remove", "--state", sim.dir()}, 2},
        {{"get", "--state", sim.dir() + "/none", "v1"}, 1},
        {{"run", "--state", sim.dir()}, 2},
    };
    for (const auto& c : cases)
    {
        const RunResult r = tovikSim(sim, c.args);
        EXPECT_TRUE(r.exited(c.status)) << r;
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(r.err.rfind("TovikSim: ", 0), 0u) << r;
    }
    const RunResult help = tovikSim(sim, {"--help"});
    EXPECT_TRUE(help.exited(0));
    EXPECT_NE(help.out.find("TovikSim run [--state DIR]"), std::string::npos);
    EXPECT_NE(help.out.find("fault.N=errno:E"), std::string::npos);
}

TEST(SimCommand, InitForceAndRecordsClear)
{
    SimSystem sim;
    sim.set("v1", "1");
    // The records are written by hand, so the test needs no simulated process to produce them.
    std::ofstream(sim.dir() + "/trace") << "1 open 1 0\n";
    std::ofstream(sim.dir() + "/exits") << "1 0\n";
    RunResult r = tovikSim(sim, {"trace", "--state", sim.dir()});
    EXPECT_EQ(r.out, "1 open 1 0\n");
    ASSERT_TRUE(tovikSim(sim, {"exits", "--state", sim.dir(), "--clear"}).exited(0));
    EXPECT_TRUE(sim.exits().empty());
    // --force replaces the existing state with the default one, which brings v1 back to 835, and
    // it empties the trace as well.
    ASSERT_TRUE(tovikSim(sim, {"init", "--state", sim.dir(), "--force"}).exited(0));
    EXPECT_EQ(sim.get("v1"), "835");
    EXPECT_TRUE(sim.trace().empty());
}

} // namespace
