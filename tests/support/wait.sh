#!/usr/bin/env bash
# Waiting for a condition instead of for a time, for the shell tests.
# Source this file, then:
#   wait_until SECONDS COMMAND [ARGS...]
#       runs COMMAND every 50 ms until it succeeds; returns 0 then, or 1
#       once SECONDS have passed without it. The deadline only bounds the
#       wait: make it generous (a loaded machine takes long, never too
#       long), and check what was waited for afterwards, so that a fault
#       shows as the check that fails rather than as a time.
#   has_lines FILE N
#       true when FILE exists and has N lines or more.
#   proc_started PID
#       the start time of process PID (clock ticks since boot), nothing
#       when there is no such process: with it, `gone` tells the process
#       from a later one that got the same number.
#   gone PID [STARTED]
#       true when process PID has ended (a zombie has) or, given STARTED
#       from proc_started, when PID now names another process. Any
#       process, not only a child of this shell.

# The clock in microseconds, without starting a process (bash 5).
_wait_now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }

wait_until() {
  local seconds=$1 end
  shift
  end=$(($(_wait_now_us) + seconds * 1000000))
  until "$@"; do
    [ "$(_wait_now_us)" -lt "$end" ] || return 1
    sleep 0.05
  done
}

has_lines() { [ -f "$1" ] && [ "$(wc -l < "$1")" -ge "$2" ]; }

# The fields of /proc/PID/stat after the command name (which may hold
# spaces and parentheses): state first, the start time 20th.
_wait_stat() {
  local s
  { read -r s < "/proc/$1/stat"; } 2> /dev/null || return 1
  read -r -a _wait_fields <<< "${s##*) }"
}

proc_started() { ! _wait_stat "$1" || echo "${_wait_fields[19]}"; }

gone() {
  if [ ! -r /proc/self/stat ]; then
    ! kill -0 "$1" 2> /dev/null  # no /proc: a number taken again is not told apart
    return
  fi
  _wait_stat "$1" || return 0
  [ "${_wait_fields[0]}" = Z ] && return 0
  [ -n "${2:-}" ] && [ "${_wait_fields[19]}" != "$2" ]
}
