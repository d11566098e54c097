#!/usr/bin/env bash
# Runs the installed tovikpower.service under a real systemd: a container (systemd-nspawn,
# --volatile=yes: this machine's /usr, an empty /etc) boots with a test unit that starts the
# service on the simulated board, and checks what systemd makes of the daemon: the main PID,
# its readiness report, a restart after a board failure shown by systemctl status, a stop that
# waits for a running command, and the commands' output in the journal. Needs root,
# systemd-container and
# the installed tovikpower and toviksim packages. Prints the result; exit status 1 when a check
# fails, 2 when the container could not be run here.
set -euo pipefail
work=$(mktemp -d /tmp/tovik-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
TovikSim init --state "$work/sim" >/dev/null

cat >"$work/check.sh" <<'SCRIPT'
#!/bin/sh
# Inside the container: drives tovikpower.service, writes "ok"/"FAIL" lines.
W=$(dirname "$0")
S=$W/sim
unit=tovikpower.service
failed=0
check() { if [ "$2" = "$3" ]; then echo "ok   $1: $2"; else echo "FAIL $1: $2, expected $3"; failed=1; fi; }
show() { systemctl show -p "$1" --value $unit; }
settle() { for _ in $(seq 50); do sleep 0.1; [ "$(show SubState)" = "$1" ] && return; done; }
mkdir -p /etc/systemd/system/$unit.d
cat >/etc/systemd/system/$unit.d/sim.conf <<CONF
[Unit]
StartLimitIntervalSec=0
[Service]
Environment=TOVIKSIM_STATE=$S LD_PRELOAD=/usr/lib/toviksim/lib/libTovikSimPreload.so
RestartSec=1s
CONF
systemctl daemon-reload

# As packaged: the daemon on board 0 with no monitor. It runs and reads nothing. With
# Type=notify, start returns once the daemon has reported READY=1; without that report it
# would fail after TimeoutStartSec.
for round in 1 2 3 4 5; do
    systemctl start $unit
    check "packaged unit, start $round: state" "$(show ActiveState)/$(show SubState)" active/running
    check "start $round: ready once the monitor runs" \
        "$(TovikSim log --state "$S" | grep -c 'Monitor started')" "$round"
    pid=$(show MainPID)
    procs=$(cat "/sys/fs/cgroup$(show ControlGroup)/cgroup.procs" \
        "/sys/fs/cgroup/unified$(show ControlGroup)/cgroup.procs" 2>/dev/null | sort -u | tr '\n' ' ')
    check "start $round: the main PID is the one process of the service" "$procs" "$pid "
    check "start $round: the main PID is the daemon" "$(ps -o comm=,ppid= -p "$pid" | tr -s ' ')" "TovikPower 1"
    systemctl stop $unit
done
systemctl start $unit; sleep 0.5
TovikSim trace --state "$S" --clear; sleep 2.5
check "no monitor: transfers in 2.5 s once started" "$(TovikSim trace --state "$S" | grep -c ' xfer ')" 0
systemctl stop $unit
check "stop: state" "$(show ActiveState)/$(show Result)" inactive/success

# The drop-in example's kind of command line, with a harmless command.
cat >/etc/systemd/system/$unit.d/command.conf <<CONF
[Service]
ExecStart=
ExecStart=/usr/bin/TovikPower 0 -pwrm=0 "echo triggered >> $W/events; echo hook-output-\$\$PPID" -d -foreground
CONF
systemctl daemon-reload
systemctl start $unit
TovikSim set --state "$S" status=0x01; sleep 2.5
check "power on/off input: the command ran" "$(cat "$W/events" 2>/dev/null)" triggered
check "the command's output is in the journal, from the daemon's command" \
    "$(journalctl -q -o cat -u $unit | grep -c "^hook-output-$(show MainPID)$")" 1

# A stop while a command runs: systemctl stop returns after the command has finished.
systemctl stop $unit
TovikSim set --state "$S" status=0x00
cat >/etc/systemd/system/$unit.d/command.conf <<CONF
[Service]
ExecStart=
ExecStart=/usr/bin/TovikPower 0 -pwrm=0 "echo begun >> $W/slow; sleep 3; echo finished >> $W/slow" -d -foreground
CONF
systemctl daemon-reload
systemctl start $unit
TovikSim set --state "$S" status=0x01
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$W/slow" ] && break; sleep 0.3; done
systemctl stop $unit
check "stop during a command: the command finished first" "$(tr '\n' ' ' <"$W/slow")" "begun finished "
check "stop during a command: state" "$(show ActiveState)/$(show Result)" inactive/success
TovikSim set --state "$S" status=0x00
cat >/etc/systemd/system/$unit.d/command.conf <<CONF
[Service]
ExecStart=
ExecStart=/usr/bin/TovikPower 0 -pwrm=0 "echo triggered >> $W/events" -d -foreground
CONF
systemctl daemon-reload

# A board that stops answering: the daemon ends with 121 and systemd starts it again.
systemctl stop $unit
sed -i 's/-pwrm=0/-pwrm=1/' /etc/systemd/system/$unit.d/command.conf
systemctl daemon-reload
TovikSim set --state "$S" status=0x00
systemctl start $unit
before=$(show NRestarts)
old=$(show MainPID)
TovikSim set --state "$S" fail_from=1
# While it waits to be started again, systemctl status shows how the daemon ended.
settle auto-restart
systemctl status --no-pager -n 30 $unit >"$W/status" 2>&1 || true
TovikSim set --state "$S" fail_from=
settle running
check "board failure: restarted" "$(show NRestarts)" $((before + 1))
check "board failure: running again" "$(show ActiveState)/$(show SubState)" active/running
[ "$(show MainPID)" != "$old" ] && echo "ok   board failure: new main PID $(show MainPID) (was $old)"
TovikSim exits --state "$S" | grep -q " 121$" && echo "ok   board failure: the daemon exited with 121" ||
    { echo "FAIL board failure: no exit with 121"; failed=1; }
grep -q 'status=121' "$W/status" && echo "ok   board failure: systemctl status shows status=121" ||
    { echo "FAIL board failure: systemctl status does not show it:"; cat "$W/status"; failed=1; }

systemctl stop $unit
check "SIGTERM stop: state" "$(show ActiveState)/$(show Result)" inactive/success
check "SIGTERM stop: logged" "$(TovikSim log --state "$S" | grep -c 'Monitor stopped')" \
    "$(TovikSim log --state "$S" | grep -c 'Monitor started')"
echo "result: $failed"
SCRIPT
chmod +x "$work/check.sh"

cat >"$work/tovik-unit-check.service" <<UNIT
[Unit]
Description=tovikpower.service check
[Service]
Type=oneshot
ExecStart=/bin/sh -c '$work/check.sh > $work/result 2>&1'
ExecStartPost=/bin/systemctl poweroff --no-block
UNIT

timeout -k 10 300 systemd-nspawn -q --register=no --keep-unit -D / --volatile=yes --private-network \
    --bind="$work" --bind-ro="$work/tovik-unit-check.service:/etc/systemd/system/tovik-unit-check.service" \
    --boot -- systemd.unit=tovik-unit-check.service systemd.firstboot=off </dev/null >"$work/boot.log" 2>&1 || true
[ -f "$work/result" ] || { sed 's/\x1b\[[0-9;]*m//g' "$work/boot.log" | tail -20; echo "no result"; exit 2; }
cat "$work/result"
grep -qx 'result: 0' "$work/result"
