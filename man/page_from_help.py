#!/usr/bin/env python3
"""Writes a manual page for a program from its own --help output, so that the page says what the
program accepts. The hand-written sections (description, exit status, examples...) come from a
roff file with a line `.\\" OPTIONS` where the generated synopsis, commands and options go.

    page_from_help.py PROGRAM NAME SECTION VERSION SUMMARY SECTIONS_FILE OUT

SUMMARY may be empty: the first line of --help gives it then.
"""

import os
import re
import subprocess
import sys

import roff

OPTION = re.compile(r"^  (-\S.*?|\S.*?\S)\s{2,}(\S.*)$")
CONTINUATION = re.compile(r"^\s{6,}(\S.*)$")


def help_text(program, *words):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True, check=True)
    return done.stdout


def parse(text, program):
    """The help text as (first line, usage, {heading: [(term, description)]}, trailing lines)."""
    lines = text.rstrip("\n").split("\n")
    first = "" if lines[0].lower().startswith("usage:") else lines.pop(0).strip()
    usage = ""
    blocks, heading, trailing = {}, None, []
    for raw in lines:
        if raw.lower().startswith("usage:"):
            words = raw.split(":", 1)[1].split()
            usage = " ".join(words[1:] if words and words[0].endswith(os.path.basename(program)) else words)
            continue
        if raw.endswith(":") and not raw.startswith(" "):
            heading = raw[:-1]
            blocks[heading] = []
            continue
        if not raw.strip():
            heading = None if heading is None or blocks[heading] else heading
            continue
        option = OPTION.match(raw)
        continued = CONTINUATION.match(raw)
        if heading is not None and continued and blocks[heading]:
            term, description = blocks[heading][-1]
            blocks[heading][-1] = (term, (description + " " + continued.group(1)).strip())
        elif option and (heading is not None or raw.lstrip().startswith("-")):
            heading = heading or "Options"
            blocks.setdefault(heading, []).append((option.group(1).strip(), option.group(2).strip()))
        elif heading is not None and raw.startswith("  ") and raw.strip().startswith("-"):
            blocks[heading].append((raw.strip(), ""))
        else:
            heading = None
            trailing.append(raw.strip())
    return first, usage, blocks, trailing


def options_roff(entries):
    out = []
    for term, description in entries:
        term = re.sub(r"\{[^}]*\}\s*", "", term)  # CLI11 shows a flag's implied value as {1}
        out += [".TP", ".B " + roff.line(term), roff.line(description)]
    return out


def main():
    program, name, section, version, summary, sections_file, out_path = sys.argv[1:8]
    first, usage, blocks, trailing = parse(help_text(program), program)
    synopsis = [".SH SYNOPSIS", ".B " + name, roff.line(usage)]
    generated = []
    commands = blocks.pop("Subcommands", [])
    if commands:
        generated.append(".SH COMMANDS")
        for command, purpose in commands:
            _, sub_usage, sub_blocks, sub_trailing = parse(help_text(program, command), program)
            generated += [".SS " + roff.line(name + " " + sub_usage.strip()), roff.line(purpose + "."), ".PP"]
            for heading, entries in sub_blocks.items():
                generated += options_roff(entries)
            if sub_trailing:
                generated += [".PP"] + [roff.line(text) for text in sub_trailing if text]
    for heading, entries in blocks.items():
        generated += [".SH " + ("OPTIONS" if heading.lower() == "options" else roff.line(heading.upper()))]
        generated += options_roff(entries)
    if trailing:
        generated += [".PP"] + [roff.line(text) for text in trailing if text]

    with open(sections_file) as handle:
        hand_written = handle.read().split('.\\" OPTIONS\n')
    if len(hand_written) != 2:
        sys.exit("%s: needs one line '.\\\" OPTIONS'" % sections_file)
    summary = summary or re.sub(r"\s*\(.*\)$", "", first.split(":", 1)[-1].strip())
    page = [roff.title(name, section, "%s %s" % (name, version), "User Commands"), ".nh",
            ".SH NAME", "%s \\- %s" % (roff.escape(name), roff.escape(summary))]
    page = "\n".join(page + synopsis) + "\n" + hand_written[0] + "\n".join(generated) + "\n" + hand_written[1]
    with open(out_path, "w") as handle:
        handle.write(page)


if __name__ == "__main__":
    main()
