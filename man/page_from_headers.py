#!/usr/bin/env python3
"""Writes orvex(3) from the public headers themselves, which are written to be read as the
manual: their opening comments, every constant with its value and comment, every function with
its declaration and the comment above it, in the headers' order.

    page_from_headers.py VERSION OUT HEADER...
"""

import os
import re
import sys

import roff

COMMENT = re.compile(r"/\*(.*?)\*/", re.S)
SECTION = re.compile(r"^-{3,}\s*(.*?)\s*-{3,}$")
DEFINE = re.compile(r"^#define (ORVEX_\w+) (\S+)\s*(?:/\*(.*?)\*/)?\s*$")
MEMBER = re.compile(r"^\s*(ORVEX_\w+) = (-?\w+),?\s*(?:/\*(.*?)(\*/)?)?\s*$")


def comment_lines(body):
    """The text of a comment, its leading " * " taken off."""
    lines = [re.sub(r"^\s*\* ?", "", text) for text in body.split("\n")]
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def prose(lines):
    """Comment lines as roff: paragraphs filled, lines indented by four spaces kept as they are."""
    out, verbatim = [], False
    for text in lines:
        code = text.startswith("    ")
        if code != verbatim:
            out.append(".nf" if code else ".fi")
            verbatim = code
        if not text.strip():
            out.append(".sp" if verbatim else ".PP")
        elif text.lstrip().startswith("- ") and not verbatim:
            out += [".IP \\(bu 2", roff.line(text.lstrip()[2:])]
        else:
            out.append(roff.line(text.strip() if not verbatim else text))
    if verbatim:
        out.append(".fi")
    return out


class Header:
    def __init__(self, path):
        self.name = os.path.basename(path)
        with open(path) as handle:
            self.text = handle.read()
        self.intro = []
        self.parts = []  # ("section", title, lines) | ("constants", lines, entries) | ("function", name, decl, lines)
        self._parse()

    def _parse(self):
        position, pending = 0, None
        text = self.text
        first = COMMENT.search(text)
        self.intro = comment_lines(first.group(1))
        position = first.end()
        lines = text[position:].split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            stripped = line.strip()
            if stripped.startswith("/*"):
                block = [line]
                while "*/" not in block[-1]:
                    i += 1
                    block.append(lines[i])
                body = comment_lines("\n".join(block).strip()[2:-2])
                heading = SECTION.match(body[0].strip()) if body else None
                if heading:
                    self.parts.append(("section", heading.group(1), body[1:]))
                    pending = None
                else:
                    pending = body
                i += 1
                continue
            if stripped.startswith("ORVEX_API"):
                declaration = stripped
                while not declaration.endswith(";"):
                    i += 1
                    declaration += " " + lines[i].strip()
                declaration = declaration[len("ORVEX_API"):].strip()
                name = re.search(r"(\w+)\s*\(", declaration).group(1)
                self.parts.append(("function", name, declaration, pending or []))
                pending = None
            elif DEFINE.match(stripped) or stripped.startswith("enum {"):
                entries = []
                while i < len(lines):
                    current = lines[i].strip()
                    define = DEFINE.match(current)
                    member = MEMBER.match(lines[i])
                    if define and define.group(1) in ("ORVEX_API",):
                        pass
                    elif define and not define.group(1).endswith("_H"):
                        entries.append([define.group(1), define.group(2).rstrip("f"), define.group(3) or ""])
                    elif member:
                        entries.append([member.group(1), member.group(2), member.group(3) or ""])
                        while member.group(3) is not None and member.group(4) is None and "*/" not in entries[-1][2]:
                            i += 1
                            more = lines[i].strip()
                            entries[-1][2] += " " + more.replace("*/", "").strip()
                            if "*/" in more:
                                break
                    elif current.startswith("enum {") or current in ("", "};") or current.startswith("#define"):
                        if not current and (i + 1 >= len(lines) or not lines[i + 1].strip().startswith("#define")):
                            break
                    else:
                        break
                    if current == "};":
                        i += 1
                        break
                    i += 1
                if entries:
                    self.parts.append(("constants", pending or [], entries))
                pending = None
                continue
            elif stripped and not stripped.startswith("#") and stripped not in ('extern "C" {', "}"):
                pending = None
            i += 1


def functions_of(headers):
    return [part[1] for header in headers for part in header.parts if part[0] == "function"]


def render(header, out, level):
    for part in header.parts:
        if part[0] == "section":
            out += [".SS " + roff.line(part[1])] + prose(part[2])
        elif part[0] == "constants":
            out += [".PP"] + prose(part[1])
            noted = any(note.strip() for _, _, note in part[2])
            out += [] if noted else [".RS", ".nf"]
            for name, value, note in part[2]:
                entry = ".BR %s \" (%s)\"" % (roff.escape(name), roff.escape(value))
                out += [".TP", entry, roff.line(note.strip())] if noted else [entry]
            out += [] if noted else [".fi", ".RE"]
        else:
            _, name, declaration, lines = part
            out += [".TP", ".B " + roff.line(declaration)] + [".RS"] + prose(lines) + [".RE"]


def main():
    version, out_path, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    headers = [Header(path) for path in paths]
    names = functions_of(headers)
    out = [roff.title("orvex", "3", "Orvex %s" % version, "Library Functions Manual"), ".nh",
           ".SH NAME", roff.escape(", ".join(names)) + " \\- the Orvex data-acquisition library",
           ".SH SYNOPSIS", ".nf"]
    for header in headers:
        out.append(".B #include <orvex/%s>" % header.name)
    out += [".fi", ".PP", "Link with \\fI\\-lOrvex\\fP, or \\fIpkg\\-config \\-\\-cflags \\-\\-libs orvex\\fP.",
            ".SH DESCRIPTION"] + prose(headers[0].intro)
    render(headers[0], out, 0)
    for header in headers[1:]:
        out += [".SH " + roff.line(header.name.upper())] + prose(header.intro)
        render(header, out, 1)
    out += [".SH SEE ALSO", ".BR orvex (1),", ".BR OrvexPanel (1)"]
    with open(out_path, "w") as handle:
        handle.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
