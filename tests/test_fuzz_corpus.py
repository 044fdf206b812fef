"""Replays the kept fuzzing corpus through the fuzz harness, without a
fuzzer: every input there once found new behaviour or a fault, and each must
pass the harness's checks (codes dense, views consistent, results and
exceptions as its model predicts). Runs in a child interpreter, so a crash
fails the test instead of the run."""

from __future__ import annotations

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HARNESS = ROOT / "fuzz" / "fuzz_encoders.py"
CORPUS = ROOT / "tests" / "fuzz_corpus"


def test_corpus_replays_cleanly(python):
    assert len(list(CORPUS.iterdir())) > 0
    result = python(
        f"""
        import runpy, sys
        sys.argv = [{str(HARNESS)!r}, "--replay", {str(CORPUS)!r}]
        runpy.run_path(sys.argv[0], run_name="__main__")
        """,
        timeout=600,
    )
    assert "replayed" in result.stdout
