#!/usr/bin/env bash
# The generated manual pages: every export of the library has its entry in orvex(3), every
# command of `orvex --help` its section in orvex(1), and each page renders without a warning.
#
#   check_pages.sh EXPORTS_TXT TOOL PAGE...
set -euo pipefail
exports=$1 tool=$2
shift 2
fail() { echo "FAILED: $*" >&2; exit 1; }

for page in "$@"; do
  [ -s "$page" ] || fail "$page is missing"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings=all -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$page: $warnings"
  case "$(basename "$page")" in
    orvex.3)
      while read -r name; do
        grep -qE "^\.B .*\b$name\(" "$page" || fail "orvex(3) has no entry for $name"
      done < "$exports"
      ;;
    orvex.1)
      commands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
      [ -n "$commands" ] || fail "orvex --help lists no commands"
      for command in $commands; do
        grep -q "^\.SS orvex $command" "$page" || fail "orvex(1) has no section for $command"
      done
      ;;
  esac
done
echo "manual pages checked: $*"
