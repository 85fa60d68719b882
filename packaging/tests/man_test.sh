#!/bin/sh
# Renders a man page and fails on any warning of the formatter.
# Usage: man_test.sh <page file>
set -u
[ -s "$1" ] || { echo "missing or empty: $1"; exit 1; }
warnings=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
fi
MANWIDTH=80 man -l "$1" 2>/dev/null | grep -q '^NAME' || { echo "no NAME section rendered"; exit 1; }
