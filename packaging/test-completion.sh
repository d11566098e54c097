#!/usr/bin/env bash
# Checks the bash completions the way readline calls them: the line is split into
# COMP_WORDS with "=" as a word of its own, the function runs, COMPREPLY is compared.
# Usage: test-completion.sh [COMPLETION_DIR]   (default: the source tree's completion/)
set -u
dir=${1:-$(dirname "$0")/../completion}
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion || exit 1
source "$dir/TovikPower" || exit 1
source "$dir/TovikSim" || exit 1

passed=0 failed=0
# Outside a real completion compopt refuses to run; the options it sets are not checked here.
compopt() { :; }

# complete_line LINE: fills COMPREPLY for the cursor at the end of LINE.
complete_line()
{
    local line=$1 rest word
    COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=()
    rest=$line
    while [[ -n $rest ]]; do
        if [[ $rest == " "* ]]; then
            rest=${rest# }
        elif [[ $rest == "="* ]]; then
            COMP_WORDS+=("=")
            rest=${rest#=}
        else
            word=${rest%%[ =]*}
            COMP_WORDS+=("$word")
            rest=${rest#"$word"}
        fi
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local compspec
    compspec=$(complete -p "${COMP_WORDS[0]}")
    compspec=${compspec#*-F }
    ${compspec%% *} "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]-}"
}

# expect LINE WORD...: COMPREPLY, sorted, is exactly the words.
expect()
{
    local line=$1
    shift
    complete_line "$line"
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    [[ $# -eq 0 ]] && want=""
    [[ ${#COMPREPLY[@]} -eq 0 ]] && got=""
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL: "%s"\n  want: %s\n  got:  %s\n' "$line" "$want" "$got"
    fi
}

# expect_some LINE WORD: COMPREPLY holds WORD among others.
expect_some()
{
    complete_line "$1"
    local w
    for w in "${COMPREPLY[@]}"; do
        [[ $w == "$2" ]] && { passed=$((passed + 1)); return; }
    done
    failed=$((failed + 1))
    printf 'FAIL: "%s" should offer %s, got: %s\n' "$1" "$2" "${COMPREPLY[*]:0:10}"
}

# TovikPower: option names, values after "=", the board identifier, commands.
expect "TovikPower -f" -fan= -foreground
expect "TovikPower 0 -d -fo" -foreground
expect "TovikPower -i2c" -i2c= -i2cAddr=
expect "TovikPower -ip" -ipv1= -ippwr= -ipwf=
expect "TovikPower -w" -wdm= -wdr -wdt=
expect "TovikPower -?" "-?"
expect "TovikPower -s" -save
expect "TovikPower -j" -json
expect "TovikPower -p" -prom -promfile= -pwrd= -pwrm=
expect "TovikPower -n" -nutfile=
expect "TovikPower -fan=" 0 1
expect "TovikPower -fan=1" 1
expect "TovikPower -i2c=" 0 1 2 3 4 5
expect "TovikPower -v2=" 0 1 2 3
expect "TovikPower -pwrm=" 0 1
expect "TovikPower -wdm=" 0 1
expect "TovikPower -i2cAddr=" 
expect "TovikPower -ipv1=" 
expect "TovikPower 1" 1 10 11 12 13 14 15
expect "TovikPower -fan=1 1" 1 10 11 12 13 14 15
expect "TovikPower 0 " 
expect "TovikPower 0 -pwrd=30 " 
expect "TovikPower 0 -wdt=30 " 
expect_some "TovikPower 0 -pwrm=0 system" systemctl
expect_some "TovikPower 0 -wdm=0 system" systemctl
expect_some "TovikPower 0 -v2min=11.5 logg" logger
expect_some "TovikPower 0 -v2min=11.5 logger logg" logger
expect "TovikPower 0 -v2min=11.5 logger logger 1" 
expect_some "TovikPower 0 -pwrm=0 reboot -" -d

# TovikSim: commands, options, keys, and the program after run.
expect "TovikSim tr" trace
expect "TovikSim e" exits
expect "TovikSim trace --" --state --clear
expect "TovikSim set st" status=
expect "TovikSim set --state /tmp v2" v2=  v2_ctrl=
expect "TovikSim get bus.n" bus.nack
expect "TovikSim set --bus " 0 1 2 3 4 5
expect_some "TovikSim run -- TovikPo" TovikPower
expect_some "TovikSim run --state /tmp -- TovikPo" TovikPower
expect_some "TovikSim run --state /tmp TovikPo" TovikPower
expect_some "TovikSim run -- TovikPower -f" -fan=
expect "TovikSim reh" rehearse
expect "TovikSim rehearse --" --state --
expect_some "TovikSim rehearse --state /tmp -- TovikPo" TovikPower
expect_some "TovikSim rehearse -- TovikPower 0 -d -pw" -pwrm=

echo "completion checks: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
