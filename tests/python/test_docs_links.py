"""Every relative link in the repository's Markdown leads somewhere: the file
exists, and a #fragment names one of its headings (as GitHub makes their ids)."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SKIP = {".git", "build", ".venv", "node_modules"}
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")


def markdown_files():
    return sorted(p for p in REPO.rglob("*.md")
                  if not SKIP.intersection(p.relative_to(REPO).parts))


def prose(path):
    """The file's lines outside fenced code blocks."""
    inside = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            yield line


def anchors(path):
    """The ids GitHub gives the file's headings: lower case, punctuation
    dropped, spaces as hyphens, repeats numbered."""
    seen, ids = {}, set()
    for line in prose(path):
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).lower().replace("`", "")).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        ids.add(slug if n == 0 else f"{slug}-{n}")
    return ids


def broken_links(doc):
    broken = []
    for target in LINK.findall("\n".join(prose(doc))):  # link texts may wrap
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto: ...
            continue
        file, _, fragment = target.partition("#")
        dest = (doc.parent / file).resolve() if file else doc
        if not dest.exists():
            broken.append(f"{target}: no such file")
        elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
            broken.append(f"{target}: no heading #{fragment}")
    return broken


@pytest.mark.parametrize("doc", markdown_files(), ids=lambda p: str(p.relative_to(REPO)))
def test_relative_links_resolve(doc):
    assert broken_links(doc) == []


def test_a_missing_file_or_heading_is_found(tmp_path):
    (tmp_path / "b.md").write_text("# What a `key` means\n\n## Top\n\n## Top\n")
    doc = tmp_path / "a.md"
    doc.write_text("# A\n\n[ok](b.md#what-a-key-means) [ok](b.md#top-1) [ok](#a)\n"
                   "[gone](c.md) [bad, its text\nwrapped](b.md#top-2) https://example.invalid/x.md\n"
                   "```\n[in a code block](d.md)\n```\n")
    assert broken_links(doc) == ["c.md: no such file", "b.md#top-2: no heading #top-2"]
