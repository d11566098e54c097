// Texts of the TovikPower application: title, usage, messages, formats and log lines.
#pragma once

#include "TovikDataTypes.h"

#include <array>

inline constexpr char_t ApTmStrTitle[] = "Quorvel Ltd - Tovik board power monitoring utility";
// Ends in a comma and a space because ApTmStrMainTitle prints ApTmStrCompileDate straight after it
// on the same line.
inline constexpr char_t ApTmStrSoftVersion[] = "Version 1.1, ";
// A literal rather than __DATE__, so rebuilding does not change it.
inline constexpr char_t ApTmStrCompileDate[] = "05 Jan 2024";

// Command line.
inline constexpr char_t ApTmStrErrInvalidValue[] = " *ERROR* invalid value\n";
inline constexpr char_t ApTmStrErrGpioRange[] = " *ERROR* GPIO value invalid\n";

// Board set-up actions.
inline constexpr char_t ApTmStrErrSetCpuFan[] = " *ERROR* Failed to set the CPU fan state: %s\n";
inline constexpr char_t ApTmStrErrSetOnOffDelays[] =
    " *ERROR* Failed to set board PSU on/off values: %s\n";
inline constexpr char_t ApTmStrErrGetGpioPins[] = " *ERROR* Failed to get the GPIO pins: %s\n";
inline constexpr char_t ApTmStrErrSetGpioPins[] = " *ERROR* Failed to set the GPIO pins: %s\n";
inline constexpr char_t ApTmStrErrSetV2[] = " *ERROR* Failed to set board PSU V2 control: %s\n";
inline constexpr char_t ApTmStrErrSetWatchdog[] =
    " *ERROR* Failed to set board PSU watchdog timeout: %s\n";
inline constexpr char_t ApTmStrErrResetWatchdog[] =
    " *ERROR* Failed to set board PSU watchdog reset: %s\n";
inline constexpr char_t ApTmStrErrSavingToEEprom[] =
    " *ERROR* Failed to save settings to EEprom: %s\n";

// Readings display and daemon.
inline constexpr char_t ApTmStrErrReadCalibs[] = " *ERROR* Failed to read the calibrations: %s\n";
inline constexpr char_t ApTmStrErrReadingVolts[] = " *ERROR* Failed to read the PSU voltages: %s\n";
// The carriage returns, with no newline, make each refresh overwrite the same terminal line.
// ApTmReadingsConsoleLine passes six label and value pairs, then the status and three counters.
// The build check compares the pairs and the "%02x," after them; the counters' conversions lie
// beyond it and must be kept in step by hand. The 2 is only a minimum width: 5 under "%2.1f"
// prints as "5.0", already three characters.
inline constexpr char_t ApTmStrFmtPsuLevel[] =
    "\r Psu Levels %s: %2.1f, %s: %2.1f, %s: %2.1f, %s: %2.2f, %s: %2.3f, %s: %2.1f, "
    "Status: 0x%02x, PC: %5u PCW: %3u PCOT: %3u\r";
inline constexpr char_t ApTmStrLabelV1[] = "V1+";
inline constexpr char_t ApTmStrLabelV2[] = "V2+";
// The leading space pads this label to the three characters of "V1+" and "V2+".
inline constexpr char_t ApTmStrLabelVp[] = " V+";
inline constexpr char_t ApTmStrLabel5V[] = "+5V";
inline constexpr char_t ApTmStrLabel5I[] = "+5I";
inline constexpr char_t ApTmStrLabelTemp[] = "Temp";

// Daemon start-up, monitor and stop.
inline constexpr char_t ApTmStrMonitorStarted[] = "Monitor started\n";
// Given to syslog as the format itself, so a percent sign here would be read as a conversion. It
// is logged after the timers and the export have been stopped, just before the log closes.
inline constexpr char_t ApTmStrMonitorStopped[] = "Monitor stopped\n";
// Takes strerror of the value TovikTimersConstruct returns, not of errno.
inline constexpr char_t ApTmStrErrSetTimers[] = " *ERROR* Failed to set timers control: %s\n";
// The first fork leaves a child that is not a process group leader, which setsid() requires.
inline constexpr char_t ApTmStrFork1[] = "fork(1)";
inline constexpr char_t ApTmStrSetsid[] = "setsid()";
// After the second fork the daemon is no longer a session leader, so opening a terminal cannot
// give it a controlling one.
inline constexpr char_t ApTmStrFork2[] = "fork(2)";
inline constexpr char_t ApTmStrChdir[] = "chdir()";
// This step and sigaction() are reported through the log alone; the fork, setsid and chdir steps
// also go through ApTovikErrorPrintExit.
inline constexpr char_t ApTmStrSigfillset[] = "sigfillset()";
inline constexpr char_t ApTmStrSigaction[] = "sigaction()";
// A start-up step's name joined with the system's text for errno, as perror would print them.
inline constexpr char_t ApTmStrFmtStepError[] = "%s: %s\n";
inline constexpr char_t ApTmStrPwrOnOffTriggered[] = "Power on/off triggered";
inline constexpr char_t ApTmStrV2BelowMin[] = "V2+ < minimum=%f";
// Equality belongs to this text, so together with the "<" text no level is left uncovered. "%f"
// prints six decimals: 11.5 appears as 11.500000.
inline constexpr char_t ApTmStrV2AboveMin[] = "V2+ >= minumim=%f";
inline constexpr char_t ApTmStrWatchdogSignalled[] = "Watchdog signalled";

// Service manager reports of the daemon kept in the foreground.
inline constexpr char_t ApTmStrNotifyReady[] = "READY=1";
// Protocol text that the service manager parses, so it must not be reworded. It is sent first in
// the stop sequence, before the timers are destroyed.
inline constexpr char_t ApTmStrNotifyStopping[] = "STOPPING=1";
inline constexpr char_t ApTmStrErrNotify[] = " *ERROR* Failed to notify the service manager: %s\n";

// How an event command ended, one line after it: the event's name (TOVIK_EVENT), then the
// exit status, the signal, or the shell's own status for a command it could not run.
inline constexpr char_t ApTmStrFmtCmdExited[] = "Command for %s exited with status %d after %.3f s";
// The format supplies "SIG" itself, so the name must come without it: 15 and "TERM" give "signal
// 15 (SIGTERM)".
inline constexpr char_t ApTmStrFmtCmdKilled[] =
    "Command for %s killed by signal %d (SIG%s) after %.3f s";
// The same arguments without the name, for a signal number that has none.
inline constexpr char_t ApTmStrFmtCmdKilledUnnamed[] =
    "Command for %s killed by signal %d after %.3f s";
inline constexpr char_t ApTmStrFmtCmdNotRun[] =
    "Command for %s could not be run: status %d (%s) after %.3f s";
// By shell convention this is status 127, and 126 is a command that was found but could not be
// executed.
inline constexpr char_t ApTmStrCmdNotFound[] = "command not found";
inline constexpr char_t ApTmStrCmdNotExecutable[] = "not executable";
inline constexpr char_t ApTmStrFmtCmdNotStarted[] = "Command for %s not started: %s";
// "%zu" needs a size_t argument.
inline constexpr char_t ApTmStrFmtCmdEnvDropped[] =
    "Command for %s: %zu inherited environment variables left out";
// Output options and export files.
inline constexpr char_t ApTmStrErrOutputOptions[] =
    " *ERROR* -json, -prom, -promfile=, -nutfile=: board identifier alone (-r with -json only), "
    "or -d with -promfile=, -nutfile=\n";
inline constexpr char_t ApTmStrErrExportPath[] = " *ERROR* Cannot write the export file %s: %s\n";
inline constexpr char_t ApTmStrErrExportWrite[] =
    " *ERROR* Failed to write the export file %s: %s\n";
inline constexpr char_t ApTmStrExportRecovered[] = "Export file %s written again\n";

// Usage text, printed line by line after the title block.
inline constexpr auto ApTmStrUsage = std::to_array<const char_t*>({
    "Syntax:   TovikPower [<boardId>] [<opts>] \n",
    "Function: Tovik board power monitoring daemon.\n",
    "          TovikPower [<boardId>] - returns the current board readings\n",
    "Example:  TovikPower -?\n",
    "Options:\n",
    "    -fan=0 or 1      Control CPU fan\n",
    "    -d               Run as a monitoring deamon\n",
    "    -i2c=<channel>   I2c device channel, default=1\n",
    "    -i2cBase=0..112  I2c Base address, default=16\n",
    "    -ipv1=5..27      Set input GPIO & polarity for V1 signal\n",
    "    -ippwr=5..27     Set input GPIO & polarity for power on/off input\n",
    "    -ipwf=5..27      Set input GPIO & polarity for the watchdog fail input\n",
    "    -opwr=5..27      Set output GPIO & polarity to trigger a watchdog reset\n",
    "    -opcf=5..27      Set output GPIO & polarity to control the CPU fan\n",
    "    -oppof=5..27     Set output GPIO to turn off the power supply\n",
    "    -pwrd=<off> <on> Set value of power off and on delays in secs\n",
    "    -pwrm=0,1 <cmd>  Monitor the power on/off input and execute command\n",
    "                     0=Run <cmd> once, 1=Run <cmd> each state change\n",
    "    -r               Refresh the board readings until a key is pressed\n",
    "    -save            Save the board settings to EEPROM\n",
    "    -v2=0,1,2,3      Control V2 switch, bit 0=V2 action, bit 1=v1>v2 action\n",
    "    -v2min=<level> <below> <above>\n",
    "                     Set v2 minumum volts <level>. <below> or <above> commands.\n",
    "    -wdm=0,1 <cmd>   Monitor the watchdog status input and execute command\n",
    "    -wdr             Issue a watchdog reset trigger to the board\n",
    "    -wdt=<tmo> <sig> Set value of watchdog timeout and signal time in secs\n",
    "    -?               Displays this information\n",
});
// to_array takes its size from the list, and a lost comma would silently join two neighbouring
// literals into one entry. The count would then be 26 and the build would stop here.
static_assert(ApTmStrUsage.size() == 27, "one entry per usage line");

// Printed after the lines above, which stay as they are.
inline constexpr auto ApTmStrUsageAdded = std::to_array<const char_t*>({
    "    -foreground      With -d: stay the started process, for a service manager\n",
    "    -json            Readings as one JSON line; with -r one line a refresh\n",
    "    -prom            Readings in the Prometheus text format\n",
    "    -promfile=<path> Write that text to <path>; with -d at every tick\n",
    "    -nutfile=<path>  Write a NUT dummy-ups file to <path>; with -d at every tick\n",
});

// Prints the title block on standard output.
void ApTmStrMainTitle();
