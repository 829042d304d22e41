# shellcheck shell=bash
# Wine for the Windows tests: one private prefix per build tree and a server kept alive for it.
# Source this file, then:
#   wine_env_init BUILD_DIR  exports WINEPREFIX=<abs BUILD_DIR>/wine-prefix, WINEDEBUG=-all,
#                            WINEARCH=win64, WINE, WINESERVER, WINELOADER; unsets DISPLAY and
#                            WAYLAND_DISPLAY; creates the prefix on first use (slow and large)
#   wine_server_start        keeps a wineserver running for the prefix (start of a suite)
#   wine_server_stop         ends it and every Windows process in the prefix (end of a suite,
#                            after a timeout)
# Run a program as:   "$WINE" prog.exe ARGS... </dev/null >out 2>err
# Keep stdout and stderr open (files or pipes): with all three standard streams closed Wine hangs
# or loses the exit code. The shell sees only the low 8 bits of the Windows exit code.

# First executable among the candidates (absolute paths or names on PATH).
_wine_env_pick() {
  local c
  for c in "$@"; do
    if [[ $c == /* ]]; then
      if [ -x "$c" ]; then echo "$c"; return 0; fi
    elif command -v "$c" >/dev/null 2>&1; then
      command -v "$c"; return 0
    fi
  done
  return 1
}

# Debian's /usr/bin/wine is a shell wrapper around the 64-bit loader that nags about the missing
# 32-bit part; call the loader itself and tell it where it lives, as the wrapper would.
_wine_env_find_binaries() {
  if ! WINE=$(_wine_env_pick /usr/lib/wine/wine64 wine64 wine) ||
     ! WINESERVER=$(_wine_env_pick /usr/lib/wine/wineserver64 wineserver64 wineserver); then
    echo "wine-env.sh: Wine not found; run scripts/setup.sh" >&2
    return 1
  fi
  WINELOADER=$WINE
  export WINE WINESERVER WINELOADER
}

wine_env_init() {
  if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: wine_env_init BUILD_DIR" >&2
    return 2
  fi
  mkdir -p "$1" || return 1
  local build_dir
  build_dir=$(cd "$1" && pwd -P) || return 1
  export WINEPREFIX=$build_dir/wine-prefix
  export WINEDEBUG=-all
  export WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  _wine_env_find_binaries || return 1

  [ -f "$WINEPREFIX/.ombrix-ready" ] && return 0
  _wine_env_create_prefix "$build_dir"
}

# Parallel test scripts may all arrive here first: one creates, the others wait on the lock.
_wine_env_create_prefix() {
  local build_dir=$1 log=$1/wine-prefix.log lock_fd rc=0
  exec {lock_fd}>"$build_dir/wine-prefix.lock" || return 1
  flock "$lock_fd"
  if [ ! -f "$WINEPREFIX/.ombrix-ready" ]; then
    echo "wine-env.sh: creating the Wine prefix $WINEPREFIX (log: $log)" >&2
    # Whatever an interrupted attempt left is rebuilt from nothing.
    rm -rf "$WINEPREFIX"
    # The servers these commands start must not hold the lock; nor is the user's desktop menu
    # touched, nor the .NET and HTML engines offered.
    {
      WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=" "$WINE" wineboot -i &&
        "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
        "$WINESERVER" -w   # the registry reaches the disk when the server exits
    } </dev/null >"$log" 2>&1 {lock_fd}>&- || rc=$?
    if [ "$rc" -eq 0 ] && [ -f "$WINEPREFIX/system.reg" ]; then
      : >"$WINEPREFIX/.ombrix-ready"
    else
      [ "$rc" -ne 0 ] || rc=1
      echo "wine-env.sh: creating the Wine prefix failed ($rc); last lines of $log:" >&2
      tail -n 20 "$log" >&2
    fi
  fi
  exec {lock_fd}>&-
  return "$rc"
}

# Pid of the wineserver serving WINEPREFIX, if any. A server works in a directory named after
# the prefix's device and inode; a persistent one was started with -p.
_wine_env_server_pid() {
  local want=$1 key p cmd
  local id
  id=$(stat -c '%d %i' "$WINEPREFIX") || return 1
  key=$(printf 'server-%x-%x' "${id% *}" "${id#* }")
  local comm cwd
  for p in /proc/[0-9]*; do
    comm=
    { read -r comm <"$p/comm"; } 2>/dev/null || continue   # gone meanwhile
    [[ $comm == wineserver* ]] || continue
    cwd=$(readlink "$p/cwd" 2>/dev/null) || continue
    [ "${cwd##*/}" = "$key" ] || continue
    # Wine starts its own short-lived servers with -p0; only a bare -p stays up.
    cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)
    if [ "$want" = persistent ] && [[ "$cmd " != *" -p "* ]]; then continue; fi
    echo "${p#/proc/}"
    return 0
  done
  return 1
}

wine_server_start() {
  if [ -z "${WINEPREFIX:-}" ] || [ -z "${WINESERVER:-}" ]; then
    echo "wine_server_start: call wine_env_init first" >&2
    return 1
  fi
  _wine_env_server_pid persistent >/dev/null && return 0
  # Scripts starting together take turns, so that only the first one starts a server.
  local lock_fd rc=1 _
  exec {lock_fd}>"${WINEPREFIX%/*}/wine-prefix.lock" || return 1
  flock "$lock_fd"
  for _ in 1 2 3; do
    if _wine_env_server_pid persistent >/dev/null; then rc=0; break; fi
    # The server outlives this script: give it none of our descriptors (the lock included), or a
    # reader of our output (a pipe, ctest) would wait for it to exit.
    if (
      for fd in "/proc/$BASHPID/fd"/*; do
        fd=${fd##*/}
        if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
      done
      exec "$WINESERVER" -p
    ) </dev/null >>"${WINEPREFIX%/*}/wineserver.log" 2>&1; then
      rc=0; break
    fi
    # Another server holds the prefix. One that is still starting shows up within moments; a
    # short-lived one from a plain wine run is let finish (or ended), then ours is started.
    if _wine_env_wait_persistent; then rc=0; break; fi
    if ! timeout 10 "$WINESERVER" -w </dev/null >/dev/null 2>&1 &&
       ! _wine_env_server_pid persistent >/dev/null; then
      "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    fi
  done
  exec {lock_fd}>&-
  if [ "$rc" -ne 0 ]; then
    echo "wine_server_start: could not start a wineserver for $WINEPREFIX" >&2
  fi
  return "$rc"
}

_wine_env_wait_persistent() {
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.1
    _wine_env_server_pid persistent >/dev/null && return 0
  done
  return 1
}

wine_server_stop() {
  if [ -z "${WINEPREFIX:-}" ] || [ -z "${WINESERVER:-}" ]; then return 0; fi
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  # -k returns once the kill is sent; wait so that the next start finds no server.
  timeout 10 "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
  return 0
}
