# shellcheck shell=bash
# Helpers for running a hermetic GIMP 2.10: a private profile, caches and home inside one
# folder, so that nothing of the user's own GIMP is read or changed. Sourced by the GIMP tests
# and the demo.

GIMP_CONSOLE=${GIMP_CONSOLE:-gimp-console-2.10}
GIMP_TIMEOUT=${GIMP_TIMEOUT:-300}

# gimp_workspace DIR PLUGIN_PATH: a fresh DIR with a gimprc that adds PLUGIN_PATH to GIMP's
# plug-in folders, and the environment pointed at DIR. The profile (DIR/profile) must not exist
# beforehand: GIMP then does its normal first-run set-up, or gimp_copy_profile provides it.
gimp_workspace() {
  local dir=$1 plugins=$2
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/cache" "$dir/config" "$dir/data"
  # The system folder stays in the path: file loading and Script-Fu are plug-ins too.
  # shellcheck disable=SC2016
  printf '(plug-in-path "${gimp_dir}/plug-ins:${gimp_plug_in_dir}/plug-ins:%s")\n' "$plugins" \
    >"$dir/gimprc"
  export GIMP2_DIRECTORY=$dir/profile XDG_CACHE_HOME=$dir/cache XDG_CONFIG_HOME=$dir/config
  export XDG_DATA_HOME=$dir/data HOME=$dir/home LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
  unset LANGUAGE
}

# gimp_copy_profile TEMPLATE: a profile made once per test run, copied with its times so that
# GIMP takes the plug-in registrations from its pluginrc instead of querying every plug-in.
gimp_copy_profile() {
  cp -a "$1" "$GIMP2_DIRECTORY"
}

# gimp_batch DIR EXPR: one GIMP start that evaluates EXPR and quits; its output goes to
# DIR/gimp.out and DIR/gimp.err. GIMP's own exit status says nothing, so only a timeout fails here.
gimp_batch() {
  local dir=$1 expr=$2 status=0
  timeout --kill-after=10 "$GIMP_TIMEOUT" "$GIMP_CONSOLE" -i -d -f -g "$dir/gimprc" \
    -b "$expr" -b '(gimp-quit 0)' >"$dir/gimp.out" 2>"$dir/gimp.err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "GIMP ended with status $status (124: timed out)" >&2
    return 1
  fi
}

# gimp_check DIR RESULTS: the run passed when RESULTS ends in DONE, holds no FAIL line and GIMP
# reported no crash and no failed batch command.
gimp_check() {
  local dir=$1 results=$2 ok=0
  if grep -E 'batch command experienced|Plug-in crashed|received tile info|fatal error' \
    "$dir/gimp.err" >&2; then
    ok=1
  fi
  if [ ! -f "$results" ] || [ "$(tail -n 1 "$results")" != DONE ]; then
    echo "the GIMP script did not finish (no DONE line in $results)" >&2
    ok=1
  fi
  if [ -f "$results" ] && grep '^FAIL' "$results" >&2; then
    ok=1
  fi
  if [ "$ok" -ne 0 ]; then
    echo "--- GIMP stderr ($dir/gimp.err):" >&2
    tail -n 40 "$dir/gimp.err" >&2
  fi
  return "$ok"
}
