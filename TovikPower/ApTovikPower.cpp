// Program entry: opens the log, parses the command line, applies the settings, then runs the
// readings display, or becomes the monitoring daemon.
#include "ApTovikPower.h"

#include <cstdlib>
#include <syslog.h>

int main(int argc, char** argv)
{
    ApTmDataInitialise();
    openlog(nullptr, LOG_PID, LOG_USER);
    ApTmDataParseArgs(argc, argv);
    ApTmBoardActions();

    const TovikPowerArgs_t& args = GsApTmDataArguments;
    if (args.daemonFlg != 0)
    {
        // Daemon start-up arrives with the daemon monitor.
        ApTmDaemonLoop();
        ApTovikPowerMainExitCode(0, 0);
    }
    if (args.numArgs == 2 && (args.numOpts == 0 || (args.numOpts == 1 && args.refreshFlg == 1)))
    {
        ApTmBoardReadings();
    }
    exit(0);
}
