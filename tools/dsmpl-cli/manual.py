#!/usr/bin/env python3
"""The dsmpl manual from its one source, manual.md:

  manual.py man manual.md dsmpl.1 VERSION   writes the man page
  manual.py readme manual.md README.md      puts it into the README
  manual.py check manual.md README.md       fails when the README's copy differs

The source uses a small part of Markdown: "### SECTION" heads, paragraphs,
"`term`" lines followed by ": definition" lines, fenced code blocks, "|"
tables, numbered items and `code` spans.
"""
import re
import sys

BEGIN = "<!-- The dsmpl manual: generated from tools/dsmpl-cli/manual.md (manual.py readme) -->"
END = "<!-- end of the dsmpl manual -->"


def roff_text(s):
    s = s.replace("\\", "\\e")
    s = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", s)
    s = s.replace("\u2026", "...")
    if s.startswith(".") or s.startswith("'"):
        s = "\\&" + s
    return s.replace("\n.", "\n\\&.")


def to_man(md, version):
    out = ['.TH DSMPL 1 "" "dsmpl %s" "User Commands"' % version]
    lines = md.splitlines()
    i = 0
    para = []

    def flush():
        if para:
            out.append(roff_text(" ".join(para)))
            para.clear()

    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if line.startswith("### "):
            flush()
            out.append(".SH " + line[4:].strip())
        elif stripped.startswith("```"):
            flush()
            out.append(".PP\n.nf\n.RS 4")
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                out.append(roff_text(lines[i]))
                i += 1
            out.append(".RE\n.fi")
        elif stripped.startswith("|"):
            flush()
            out.append(".PP\n.TS\nl lx.")
            while i < len(lines) and lines[i].strip().startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r"-+", c) for c in cells):
                    out.append(roff_text(cells[0]) + "\tT{\n" + roff_text(" ".join(cells[1:])) + "\nT}")
                i += 1
            out.append(".TE")
            continue
        elif stripped.startswith(": "):
            flush()
            para.append(stripped[2:])
        elif re.match(r"^`[^`]+`.*$", line) and i + 1 < len(lines) and lines[i + 1].startswith(": "):
            flush()
            out.append(".TP\n" + roff_text(line))
        elif re.match(r"^\d+\. ", line):
            flush()
            out.append(".IP %s 4" % line.split(".")[0])
            para.append(line.split(". ", 1)[1])
        elif not stripped:
            flush()
            if out and not out[-1].startswith((".SH", ".TP", ".PP", ".IP")):
                out.append(".PP")
        else:
            para.append(stripped)
        i += 1
    flush()
    return "\n".join(out) + "\n"


def readme_with(md, readme):
    if BEGIN not in readme or END not in readme:
        sys.exit("manual.py: the README has no manual markers")
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    return head + BEGIN + "\n\n" + md.strip() + "\n\n" + END + tail


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    what, src, dst = sys.argv[1:4]
    with open(src, encoding="utf-8") as f:
        md = f.read()
    if what == "man":
        with open(dst, "w", encoding="utf-8") as f:
            f.write(to_man(md, sys.argv[4] if len(sys.argv) > 4 else ""))
        return
    with open(dst, encoding="utf-8") as f:
        readme = f.read()
    want = readme_with(md, readme)
    if what == "readme":
        with open(dst, "w", encoding="utf-8") as f:
            f.write(want)
    elif what == "check":
        if want != readme:
            sys.exit("manual.py: the dsmpl manual in %s differs from %s: run "
                     "python3 tools/dsmpl-cli/manual.py readme %s %s" % (dst, src, src, dst))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
