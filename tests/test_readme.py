"""Runs the README's Python blocks and checks the results they show.

Each `###` section of the README is one test with a namespace of its own,
its blocks run in order; a block whose shown result differs fails it."""

import doctest
import re
from pathlib import Path

import pytest
from sybil import Sybil
from sybil.parsers.markdown import PythonCodeBlockParser, SkipParser

import kavex_core

README = Path(__file__).resolve().parent.parent / "README.md"

_sybil = Sybil(parsers=[PythonCodeBlockParser(doctest_optionflags=doctest.ELLIPSIS), SkipParser()])


def sections(path):
    """(title, examples) for each section that holds a Python block, in
    document order. An example belongs to the last heading above it."""
    document = _sybil.parse(path)
    headings = [(m.start(), m.group(1)) for m in re.finditer(r"^#+ (.+)$", document.text, re.M)]
    grouped = {}
    for example in document:
        title = [t for start, t in headings if start < example.start][-1]
        grouped.setdefault(title, []).append(example)
    return document, list(grouped.items())


DOCUMENT, SECTIONS = sections(README)


def test_every_tour_section_has_a_checked_block():
    assert len(SECTIONS) >= 10


@pytest.mark.parametrize("examples", [examples for _, examples in SECTIONS], ids=[t for t, _ in SECTIONS])
def test_readme_section(examples, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the registry example writes its file in the working directory
    DOCUMENT.namespace.clear()
    DOCUMENT.namespace["k"] = kavex_core
    for example in examples:
        example.evaluate()
