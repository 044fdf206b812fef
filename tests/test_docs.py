"""Every Python block of the README and the user guide runs as written and prints what its
comments say.

The blocks of a document run in order, in one fresh interpreter, as a reader pastes them.
A comment at the end of a line is a claim about that line: after ``print(...)``, the text
printed (lines joined by a space); after an expression or an assignment, the value's repr
(an expression whose value is None, such as a call that only changes an object, is prose).
A claim may end in two spaces and a note in parentheses, which is not compared. Every line
with a claim must run. Blocks meant to raise show it with try/except.
"""

from __future__ import annotations

import ast
import json
import re
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", "docs/guide.md"]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# Import names whose distribution has another name.
DISTRIBUTIONS = {"sklearn": "scikit-learn"}


def python_blocks(document: str) -> list[tuple[int, str]]:
    """The Python blocks of a document: (the line of its first statement, its text)."""
    text = (ROOT / document).read_text()
    return [
        (text.count("\n", 0, match.start(2)) + 1, match.group(2))
        for match in FENCE.finditer(text)
        if match.group(1) == "python"
    ]


# Runs in the subprocess: executes the blocks with every claimed line checked, prints a JSON report.
RUNNER = r'''
import ast, contextlib, io, json, re, sys, tokenize

blocks, problems, instrumented, ran = json.loads(sys.stdin.read()), [], set(), set()


def same(claim, shown):
    claim = re.match(r"^(.*?)(?:\s{2,}\(.*\))?$", claim).group(1)
    shown = " ".join(line.strip() for line in shown.strip().splitlines())
    return claim == shown


def claim(where, comment, run, kind):
    ran.add(where)
    if kind == "print":
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            value = run()
        shown = out.getvalue()
        sys.stdout.write(shown)
    else:
        value = run()
        if value is None and kind == "expression":
            return value  # a call that only changes an object: its comment is prose
        shown = repr(value)
    if not same(comment, shown):
        problems.append({"line": where, "comment": comment, "shown": shown.strip()})
    return value


class Claims(ast.NodeTransformer):
    def __init__(self, comments, first):
        self.comments, self.first = comments, first

    def wrapped(self, node, value, kind):
        line = node.end_lineno
        instrumented.add(self.first + line - 1)
        call = ast.Call(
            ast.Name("__claim__", ast.Load()),
            [ast.Constant(self.first + line - 1), ast.Constant(self.comments[line]),
             ast.Lambda(ast.arguments([], [], None, [], [], None, []), value), ast.Constant(kind)],
            [],
        )
        return ast.copy_location(call, node)

    def visit_Expr(self, node):
        if node.end_lineno not in self.comments:
            return self.generic_visit(node)
        printing = isinstance(node.value, ast.Call) and getattr(node.value.func, "id", None) == "print"
        node.value = self.wrapped(node, node.value, "print" if printing else "expression")
        return node

    def visit_Assign(self, node):
        if node.end_lineno in self.comments:
            node.value = self.wrapped(node, node.value, "assignment")
        return node


namespace = {"__name__": "__main__", "__claim__": claim}
for first, code in blocks:
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(code).readline):
        if token.type == tokenize.COMMENT and token.line[: token.start[1]].strip():
            comments[token.start[0]] = token.string[1:].strip()
    tree = ast.fix_missing_locations(Claims(comments, first).visit(ast.parse(code)))
    try:
        exec(compile(tree, f"block at line {first}", "exec"), namespace)
    except Exception as error:
        problems.append({"line": first, "error": f"{type(error).__name__}: {error}"})
        break
print("\n" + json.dumps({"problems": problems, "not run": sorted(instrumented - ran)}))
'''


@pytest.mark.parametrize("document", DOCUMENTS)
def test_python_blocks_run_and_print_what_they_say(document, tmp_path):
    import subprocess

    blocks = python_blocks(document)
    assert blocks, f"{document} has no Python block"
    result = subprocess.run(
        [sys.executable, "-c", RUNNER], input=json.dumps(blocks), capture_output=True, text=True,
        cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["problems"] == [], f"{document}: {json.dumps(report['problems'], indent=1)}"
    assert report["not run"] == [], f"{document}: lines whose comment was never compared, as they did not run"


def imported_modules(code: str) -> set[str]:
    modules = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            modules |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module:
            modules.add(node.module.split(".")[0])
    return modules


def test_the_install_line_brings_what_the_blocks_import():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    names = {re.match(r"[\w.-]+", requirement).group(0).lower() for requirement in project["dependencies"]}
    names |= {
        re.match(r"[\w.-]+", requirement).group(0).lower()
        for requirement in project["optional-dependencies"]["examples"]
    }
    assert 'pip install ".[examples]"' in (ROOT / "README.md").read_text()
    for document in DOCUMENTS:
        for _, code in python_blocks(document):
            for module in imported_modules(code) - set(sys.stdlib_module_names) - {"brantel"}:
                assert DISTRIBUTIONS.get(module, module) in names, f"{document} imports {module}, which no install line brings"
