#!/usr/bin/env python3
"""Every relative link of the project's Markdown pages must reach its file and, for a link with
a #fragment into a Markdown page, one of that page's headings as the page's host names it.

The pages are the README, docs/ and every folder's README.md. The checker is tried first on small
trees of its own, one fault each: a checker that quietly passes everything would look the same as
a tree whose links all hold.

With a folder as its argument it checks only that tree, and prints each broken link.
"""
import os
import re
import sys
import tempfile
import unicodedata
from urllib.parse import unquote

SKIPPED_FOLDERS = {"build", "data", "node_modules"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
# [text](target "title"), the text holding no bracket pair deeper than one; ![alt](...) too.
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s)]*)(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def markdown_pages(root):
    """README.md and docs/ at the top, and every README.md below: the pages a reader follows."""
    pages = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".") and d not in SKIPPED_FOLDERS)
        relative = os.path.relpath(folder, root)
        in_docs = relative == "docs" or relative.startswith("docs" + os.sep)
        for name in sorted(files):
            if name == "README.md" or (in_docs and name.endswith(".md")):
                pages.append(os.path.join(folder, name))
    return pages


def prose_lines(text):
    """The page's lines outside fenced code blocks, with their numbers."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opening = FENCE.match(line)
        if fence is None:
            if opening:
                fence = opening.group(1)
            else:
                yield number, line
        elif opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence) \
                and line.strip() == opening.group(1):
            fence = None


def heading_text(raw):
    """A heading's text as it shows: code spans and links give their text."""
    text = CODE_SPAN.sub(lambda m: m.group(2), raw)
    text = INLINE_LINK.sub(lambda m: m.group(1), text)
    return text


def slug(text):
    """The anchor GitHub gives a heading: lower case, punctuation but '-' and '_' dropped,
    each space a '-'."""
    kept = []
    for ch in text.strip().lower():
        category = unicodedata.category(ch)
        if ch in "-_" or category[0] in "LN" or category == "Mn":
            kept.append(ch)
        elif ch == " ":
            kept.append("-")
    return "".join(kept)


def anchors(text):
    """Every heading's anchor, a repeated one numbered -1, -2 as GitHub does."""
    seen = {}
    result = set()
    previous = None
    for _, line in prose_lines(text):
        heading = None
        atx = ATX_HEADING.match(line)
        if atx:
            heading = atx.group(2) or ""
        elif previous is not None and previous.strip() and SETEXT_UNDERLINE.match(line) \
                and not ATX_HEADING.match(previous):
            heading = previous.strip()
        previous = line
        if heading is None:
            continue
        base = slug(heading_text(heading))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def paragraphs(text):
    """(first line, text) of each run of prose lines between blank lines and code blocks: a code
    span or a link may go on over a line break."""
    start, lines, last = None, [], None
    for number, line in prose_lines(text):
        if not line.strip() or (last is not None and number != last + 1):
            if lines:
                yield start, "\n".join(lines)
            start, lines = None, []
        if line.strip():
            if start is None:
                start = number
            lines.append(line)
        last = number
    if lines:
        yield start, "\n".join(lines)


def blank_code_spans(text):
    """The text with each code span blanked, its line breaks kept: no link lies inside code."""
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def links(text):
    """(line, target) of every link outside code: inline links and reference definitions."""
    for start, paragraph in paragraphs(text):
        paragraph = blank_code_spans(paragraph)
        for match in INLINE_LINK.finditer(paragraph):
            yield start + paragraph.count("\n", 0, match.start()), match.group(2)
        for offset, line in enumerate(paragraph.split("\n")):
            definition = REFERENCE_DEFINITION.match(line)
            if definition:
                yield start + offset, definition.group(1)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def broken_links(root):
    """One line for each relative link of the tree's pages that misses its file or heading."""
    problems = []
    anchor_cache = {}
    for page in markdown_pages(root):
        for number, target in links(read(page)):
            target = target.strip("<>")
            if not target or SCHEME.match(target) or target.startswith("//"):
                continue
            path, _, fragment = target.partition("#")
            path, fragment = unquote(path), unquote(fragment)
            place = f"{os.path.relpath(page, root)}:{number}: ({target})"
            destination = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(destination):
                problems.append(f"{place}: no file {os.path.relpath(destination, root)}")
                continue
            if not fragment or not destination.endswith(".md"):
                continue
            if destination not in anchor_cache:
                anchor_cache[destination] = anchors(read(destination))
            if fragment not in anchor_cache[destination]:
                problems.append(f"{place}: no heading of {os.path.relpath(destination, root)} has the anchor #{fragment}")
    return problems


# name | files of the tree (path -> text) | how many links must be found broken
CASES = [
    ("a link to a file and a heading", {
        "README.md": "# Top\n\nSee [the guide](docs/guide.md#running-a-server).\n",
        "docs/guide.md": "# Guide\n\n## Running a server\n",
    }, 0),
    ("a missing file", {
        "README.md": "See [the guide](docs/gone.md).\n",
    }, 1),
    ("a missing heading", {
        "README.md": "See [it](docs/guide.md#stopping).\n",
        "docs/guide.md": "## Running a server\n",
    }, 1),
    ("a heading of the same page", {
        "README.md": "# Brevane\n\n[Up](#brevane), [down](#the-end), [gone](#nowhere).\n\n## The end\n",
    }, 1),
    ("punctuation and code in a heading", {
        "docs/a.md": "## Stopping, restarting and backing up\n\n## The `brevane` client: what it's for\n\n"
                     "## snake_case and hyphen-ated\n\n"
                     "[1](#stopping-restarting-and-backing-up) [2](#the-brevane-client-what-its-for)"
                     " [3](#snake_case-and-hyphen-ated)\n",
    }, 0),
    ("repeated headings numbered", {
        "docs/a.md": "## Example\n\n## Example\n\n## Example\n\n[a](#example) [b](#example-1) [c](#example-2)"
                     " [d](#example-3)\n",
    }, 1),
    ("a heading inside a code block is none", {
        "docs/a.md": "```sh\n# not a heading\n```\n\n[a](#not-a-heading)\n",
    }, 1),
    ("a link inside code is none", {
        "README.md": "`[a](gone.md)`\n\n```\n[b](gone.md)\n```\n",
    }, 0),
    ("a folder's README up the tree", {
        "apps/server/src/net/README.md": "See [the map](../../../../docs/map.md#the-net-folder) and [up](../README.md).\n",
        "apps/server/src/README.md": "# Src\n",
        "docs/map.md": "## The net folder\n",
    }, 0),
    ("a folder's README with a wrong way up", {
        "apps/server/src/net/README.md": "See [the map](../../docs/map.md).\n",
        "docs/map.md": "## The net folder\n",
    }, 1),
    ("outside links and a file that is no page", {
        "README.md": "[w](https://example.org/x#y) [m](mailto:a@b.c) [s](scripts/run#anything)\n",
        "scripts/run": "#!/bin/sh\n",
    }, 0),
    ("a code span over a line break", {
        "README.md": "Run `brevane\n[a](gone.md)` and [b](README.md#top).\n\n# Top\n",
    }, 0),
    ("a link over a line break", {
        "README.md": "See [the\nguide](gone.md).\n",
    }, 1),
    ("a reference definition", {
        "README.md": "See [the guide][g].\n\n[g]: docs/guide.md#nothing\n",
        "docs/guide.md": "## Something\n",
    }, 1),
    ("a setext heading", {
        "docs/a.md": "Title here\n==========\n\nSub part\n--------\n\n[a](#title-here) [b](#sub-part)\n",
    }, 0),
]


def check_the_checker():
    failures = []
    for name, files, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            found = broken_links(root)
            if len(found) != expected:
                failures.append(f"FAIL: {name}: {len(found)} broken, expected {expected}: {found}")
    return failures


def main():
    if len(sys.argv) > 2:
        print("Usage: doc_links_test.py [FOLDER]", file=sys.stderr)
        return 2
    if len(sys.argv) == 2:
        problems = broken_links(sys.argv[1])
    else:
        problems = check_the_checker()
        root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        problems += [f"FAIL: {p}" for p in broken_links(root)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
