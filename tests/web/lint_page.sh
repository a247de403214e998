#!/usr/bin/env bash
# The sender page's scripts pass ESLint (tests/web/eslint.json): no undefined or unused names, no
# accidental globals, no syntax a browser would refuse. So that a linter that quietly checks
# nothing cannot pass, the same check must first find a name that a copy of the page uses
# without defining it.
#
# usage: lint_page.sh SOURCE_DIR
# Exits 77 (skipped) when ESLint is not installed.
set -euo pipefail
src=$(cd "$1" && pwd)
command -v eslint > /dev/null || { echo "lint_page: eslint is not installed: skipped"; exit 77; }
# Debian's ESLint keeps its modules in /usr/share/nodejs, which a Node.js built outside Debian
# does not search by itself.
export NODE_PATH=/usr/share/nodejs:/usr/lib/nodejs${NODE_PATH:+:$NODE_PATH}
fail() { echo "lint_page: $*" >&2; exit 1; }
# ESLint 6 takes only paths below the folder it runs in. Its default formatter needs the module
# chalk, which Debian's eslint package does not bring in; the unix formatter needs nothing more,
# and gives one "file:line:column: message [Error/rule]" line a fault.
lint() { # folder, scripts in it...
    local folder=$1
    shift
    (cd "$folder" && eslint --no-eslintrc --format unix --config "$src/tests/web/eslint.json" --max-warnings 0 "$@")
}

mapfile -t scripts < <(cd "$src" && find host/web/page -name '*.js' | sort)
[ "${#scripts[@]}" -gt 0 ] || fail "no scripts under host/web/page"

work=$(mktemp -d /tmp/orvane-lint-page-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$src" && cp "${scripts[@]}" "$work/")
echo 'export const planted = () => plantedUndefinedName;' >> "$work/$(basename "${scripts[0]}")"
status=0
lint "$work" "${scripts[@]##*/}" > "$work/planted.out" 2>&1 || status=$?
grep -q "'plantedUndefinedName' is not defined.*no-undef" "$work/planted.out" && [ "$status" -eq 1 ] ||
    { cat "$work/planted.out"; fail "the linter missed a name used without a definition (status $status)"; }

lint "$src" "${scripts[@]}" || fail "the sender page's scripts have faults (above)"
echo "lint_page: ok (${#scripts[@]} scripts)"
