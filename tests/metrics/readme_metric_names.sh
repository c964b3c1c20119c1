#!/bin/sh
# Every relay_* and process_* family that the sources in DIR write has a row
# in the metrics table of README (a row that names it in backquotes): a new
# metric must not go undocumented.
# Usage: readme_metric_names.sh README DIR
set -eu
readme=$1
sources=$2
names=$(cat "$sources"/*.cpp | grep -oE '"(relay|process)_[a-z_]+"' | tr -d '"' | sort -u)
[ -n "$names" ] || { echo "no metric names found in $sources"; exit 1; }
status=0
for name in $names; do
  if ! grep -E '^\| ' "$readme" | grep -q "\`$name\`"; then
    echo "$readme: $name is exposed but missing from the metrics table"
    status=1
  fi
done
exit $status
