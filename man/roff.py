"""Small helpers shared by the page generators: text to roff."""

import re


def escape(text):
    """Plain text as roff text: backslashes escaped, minus signs of options and numbers as \\-."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<![\w-])-(?=[\w-])", r"\\-", text)
    text = re.sub(r"(?<=-)-", r"\\-", text)
    return text


def line(text):
    """One output line that roff will not take for a request."""
    text = escape(text)
    return "\\&" + text if text.startswith((".", "'")) else text


def title(name, section, source, manual):
    return '.TH "%s" "%s" "" "%s" "%s"' % (name.upper(), section, source, manual)
