#!/usr/bin/env python3
"""Writes python/orvex/constants.py from the C header lib/orvex.h.

    python3 python/constants_from_header.py            # rewrites python/orvex/constants.py
    python3 python/constants_from_header.py --check    # exit 1 when the file is not what the header gives

Every number the header names with ORVEX_ (a #define or an enum member; the version and the
export macro aside) becomes a Python name without the prefix, in the header's order and under the
header's own comment. The tables follow from those names: RANGES holds every ORVEX_RANGE_*, and
CALIBRATION_RANGES those that have a calibration source of the same name (ORVEX_CALI_SOURCE_*).
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "lib", "orvex.h")
MODULE = os.path.join(HERE, "orvex", "constants.py")

_DEFINE = re.compile(r"#define ORVEX_(\w+) (0x[0-9A-Fa-f]+|-?[0-9]+(?:\.[0-9]+)?f?)\s*(?:/\*.*)?$")
_MEMBER = re.compile(r"ORVEX_(\w+) = (-?[0-9]+),?")
_SKIPPED = re.compile(r"VERSION_\w+|API|H")

_PREAMBLE = '''"""The numbers of the C header orvex.h by name, without its ORVEX_ prefix.

``orvex.ALL_CHANNELS`` is ``ORVEX_ALL_CHANNELS``, ``orvex.ERR_TIMEOUT`` is ``ORVEX_ERR_TIMEOUT``
and so on, for code that calls the library's functions through ``ctypes`` itself.

Written by python/constants_from_header.py from lib/orvex.h; a test fails when the two differ.
"""
'''


def _comment_lines(text):
    """A C block comment's text as lines, without the delimiters and the leading stars."""
    body = text.strip()[2:-2]
    lines = [re.sub(r"^\s*\* ?", "", line).rstrip() for line in body.splitlines()]
    return [line.strip() if index == 0 else line for index, line in enumerate(lines) if line.strip()]


def _python_number(text):
    text = text.rstrip("f")
    if text.lower().startswith("0x"):
        return text
    return repr(float(text)) if "." in text else str(int(text))


def constants(header_text):
    """(comment lines, [(name, value text)]) per group of the header's constants, in its order.

    A group is the numbers under one block comment; the comments inside an enum (after its
    members) stay behind, as they describe single members."""
    groups = []
    comment = []
    in_enum = False
    text = re.sub(r"/\*(?:(?!\*/).)*\*/", lambda m: m.group(0).replace("\n", "\0"), header_text, flags=re.S)
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("/*") and not in_enum:
            comment = _comment_lines(line.replace("\0", "\n"))
            continue
        if line.startswith("enum"):
            in_enum = True
            groups.append((comment, []))
            comment = []
            continue
        if in_enum:
            if line.startswith("}"):
                in_enum = False
                continue
            found = _MEMBER.match(line)
            if found:
                groups[-1][1].append((found[1], _python_number(found[2])))
            continue
        found = _DEFINE.match(line)
        if found and not _SKIPPED.fullmatch(found[1]):
            if comment or not groups:
                groups.append((comment, []))
                comment = []
            groups[-1][1].append((found[1], _python_number(found[2])))
        elif line:
            comment = []
    return [group for group in groups if group[1]]


def module_text(header_text):
    """The text of constants.py for the header ``header_text``."""
    groups = constants(header_text)
    out = [_PREAMBLE.rstrip("\n")]
    names = []
    for comment, members in groups:
        out.append("")
        out.extend("# " + line if line else "#" for line in comment)
        for name, value in members:
            out.append("%s = %s" % (name, value))
            names.append(name)
    ranges = [name for name in names if name.startswith("RANGE_")]
    sources = {name[len("CALI_SOURCE_"):] for name in names if name.startswith("CALI_SOURCE_")}
    calibrated = [name for name in ranges if name[len("RANGE_"):] in sources]
    out += ["", "# The input ranges in the header's order, and those with a calibration reference (a CALI_SOURCE_ each).",
            "RANGES = (%s)" % ", ".join(ranges),
            "CALIBRATION_RANGES = (%s)" % ", ".join(calibrated),
            "", '__all__ = [name for name in dir() if name.isupper()]', ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only compare: exit 1 when the module differs")
    parser.add_argument("--header", default=HEADER)
    parser.add_argument("--module", default=MODULE)
    arguments = parser.parse_args()
    with open(arguments.header, encoding="utf-8") as file:
        wanted = module_text(file.read())
    if arguments.check:
        with open(arguments.module, encoding="utf-8") as file:
            same = file.read() == wanted
        if not same:
            print("%s is not what %s gives: run python3 python/constants_from_header.py"
                  % (arguments.module, arguments.header), file=sys.stderr)
        return 0 if same else 1
    with open(arguments.module, "w", encoding="utf-8") as file:
        file.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
