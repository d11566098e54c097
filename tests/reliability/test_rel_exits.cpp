// Exit statuses of " *ERROR* Incorrect board" and " *ERROR* Failed to access target board", in
// the foreground and in the daemon alike: a failure never ends with status 0, so a script or a
// service manager sees it.
#include "RelDaemon.h"

#include <cerrno>

namespace
{

using namespace tovik_rel;

constexpr char kIncorrectBoard[] = " *ERROR* Incorrect board";
constexpr char kTargetBoard[] = " *ERROR* Failed to access target board";

// A failure never ends with status 0: the wrong board type gives ENODEV.
TEST_F(RelDaemon, IncorrectBoardEndsWithNoDevice)
{
    sim().set("type", "7");
    const RunResult r = startPower({"0", "-save"});
    EXPECT_TRUE(r.exited(ENODEV)) << r;
    EXPECT_EQ(r.err, std::string("\n") + kIncorrectBoard + "\n");
    EXPECT_EQ(sim().logTexts(), std::vector<std::string>{kIncorrectBoard});
}

// Identification reads the board twice (information, base address); the construction's
// first read is the third transfer.
TEST_F(RelDaemon, FailedConstructionEndsWithItsCode)
{
    sim().set("fail_from", "3");
    const RunResult r = startPower({"0", "-save"});
    EXPECT_TRUE(r.exited(EREMOTEIO)) << r;
    EXPECT_EQ(r.err, std::string("\n") + kTargetBoard + "\n");
    EXPECT_EQ(sim().logTexts(), std::vector<std::string>{kTargetBoard});
    EXPECT_EQ(sim().get("saves"), "0");
}

// The foreground makes six transfers (identification, construction, GPIO read and write);
// the daemon's construction is the seventh.
TEST_F(RelDaemon, DaemonConstructionFailureEndsWithItsCode)
{
    sim().set("fail_from", "7");
    const RunResult r = startPower({"0", "-v2min=11.5", "-d"});
    ASSERT_TRUE(r.exited(0)) << r;
    ASSERT_TRUE(waitDaemonKnown());
    const Ending end = endingOf(*daemonPid());
    ASSERT_TRUE(end.seen);
    EXPECT_EQ(end.exitCode, EREMOTEIO);
    EXPECT_EQ(daemonLog(), (std::vector<std::string>{kStarted, kTargetBoard, kStopped}));
}

} // namespace
