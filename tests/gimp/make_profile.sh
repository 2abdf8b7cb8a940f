#!/usr/bin/env bash
# make_profile.sh TEMPLATE PLUGIN_PATH
# Makes a fresh GIMP profile that has scanned the plug-ins of PLUGIN_PATH; the GIMP tests copy it.
set -euo pipefail
template=$1
plugins=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

work=$template.work
gimp_workspace "$work" "$plugins"
gimp_batch "$work" '(gimp-message "profile ready")'
if ! grep -q '"plug-in-sorvane-blend"' "$work/profile/pluginrc"; then
  echo "GIMP did not register the plug-in from $plugins" >&2
  tail -n 30 "$work/gimp.err" >&2
  exit 1
fi
rm -rf "$template"
mv "$work/profile" "$template"
rm -rf "$work"
echo "profile template: $template"
