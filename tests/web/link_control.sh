#!/usr/bin/env bash
# The page's link control in Node.js against a simulated link (link_control_test.mjs). The page's
# modules are plain ES modules served to browsers; Node.js reads a .js file as one only beside a
# package.json that says so, so the module is copied next to one.
#
# usage: link_control.sh SOURCE_DIR
# Exits 77 (skipped) without Node.js.
set -euo pipefail
source_dir=$1
command -v node > /dev/null || { echo "link_control: no node"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$source_dir/host/web/page/link.js" "$dir/"
printf '{ "type": "module" }\n' > "$dir/package.json"
node "$source_dir/tests/web/link_control_test.mjs" "$dir"
