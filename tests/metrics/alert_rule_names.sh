#!/bin/sh
# Every relay_* and process_* name in the alert rules FILE is a family that
# the sources in DIR write: a renamed metric must not leave a rule silent.
# Usage: alert_rule_names.sh FILE DIR
set -eu
rules=$1
sources=$2
names=$(grep -v '^ *#' "$rules" | grep -oE '\b(relay|process)_[a-z_]+' | sort -u)
[ -n "$names" ] || { echo "no metric names found in $rules"; exit 1; }
status=0
for name in $names; do
  if ! cat "$sources"/*.cpp | grep -q "\"$name\""; then
    echo "$rules: $name is not a metric this program exposes"
    status=1
  fi
done
exit $status
