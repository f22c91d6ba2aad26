#!/usr/bin/env bash
# Prints the README's first program: the C block under "## A first program in C", as it stands.
# Fails when there is none, or when it does not include <orvex/orvex.h> as every build gives it.
#
#   readme_program.sh README.md > first.c
set -euo pipefail
program=$(awk '/^## A first program in C/ {section = 1; next}
               /^## / {section = 0}
               section && /^```c$/ {inside = 1; next}
               inside && /^```$/ {exit}
               inside {print}' "$1")
grep -q "^#include <orvex/orvex.h>$" <<< "$program" \
  || { echo "FAILED: no C program with #include <orvex/orvex.h> under $1's 'A first program in C'" >&2; exit 1; }
printf '%s\n' "$program"
