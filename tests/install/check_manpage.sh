#!/usr/bin/env bash
# Renders the man page with groff's warnings on (-ww) and through man -l: any
# warning fails. With the tool given, every command and long option that
# `varkel --help` names must be described in the page, and every option the
# page describes must be one the help names.
#   check_manpage.sh PAGE [TOOL]
# Without groff the check is skipped (exit 77), unless VARKEL_REQUIRE_ALL is
# set, as in CI, where a skip would hide a missing install.
set -euo pipefail
page=$1 tool=${2:-}
export LC_ALL=C.UTF-8 MANWIDTH=80

if ! command -v groff > /dev/null || ! command -v man > /dev/null; then
    echo "manpage: groff or man is not installed (scripts/setup.sh test installs them)"
    [ -n "${VARKEL_REQUIRE_ALL:-}" ] && exit 1
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

groff -man -ww -Tutf8 "$page" > "$work/groff.txt" 2> "$work/groff.err" || true
man --warnings=w -l "$page" > "$work/man.txt" 2> "$work/man.err" || true
for log in groff man; do
    if [ -s "$work/$log.err" ] || [ ! -s "$work/$log.txt" ]; then
        echo "manpage: $log does not render $page cleanly:"
        cat "$work/$log.err"
        exit 1
    fi
done

if [ -n "$tool" ]; then
    # Plain text (no bold, no underlining), hyphens as typed, for matching.
    groff -man -Tutf8 -P-cbou "$page" | sed 's/‐/-/g' > "$work/page.txt"
    "$tool" --help > "$work/help.txt"
    options() { grep -oE -- '(^|[ ,[])--[a-z][a-z0-9-]*' "$1" | sed 's/^[ ,[]//' | sort -u; }
    options "$work/help.txt" > "$work/help.options"
    # The page's options are the items of its OPTIONS section.
    sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/page.txt" | grep -E '^ {7}-' > "$work/page.items" || true
    options "$work/page.items" > "$work/page.options"
    status=0
    for option in $(comm -23 "$work/help.options" "$work/page.options"); do
        echo "manpage: $option is in varkel --help but not among the page's options"
        status=1
    done
    for option in $(comm -13 "$work/help.options" "$work/page.options"); do
        echo "manpage: the page describes $option, which varkel --help does not name"
        status=1
    done
    for command in create list test extract; do
        grep -qE "^ {7}$command " "$work/page.txt" || { echo "manpage: the command $command is not described"; status=1; }
    done
    [ $status -eq 0 ] || exit 1
fi
echo "manpage: $page renders without warnings and matches varkel --help"
