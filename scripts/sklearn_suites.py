"""Runs scikit-learn's own tests of its encoders with brantel's classes in place of scikit-learn's.

    .venv/bin/python scripts/sklearn_suites.py [ordinal|one_hot|label_encoder ...] [-- pytest options]

The tests are those the installed scikit-learn ships (sklearn/preprocessing/tests): test_encoders.py
with -k "ordinal" and -k "one_hot", test_label.py with -k "label_encoder". brantel.sklearn's classes
replace scikit-learn's in sklearn.preprocessing before the test modules import them; each suite's
pass count is printed at the end.
"""

from __future__ import annotations

import sys

import pytest

SUITES = {
    "ordinal": ("test_encoders.py", "ordinal"),
    "one_hot": ("test_encoders.py", "one_hot"),
    "label_encoder": ("test_label.py", "label_encoder"),
}


class SwapEncoders:
    """A pytest plugin: brantel's encoders under scikit-learn's names, and a tally of the outcomes."""

    def __init__(self) -> None:
        self.outcomes: dict[str, int] = {}

    def pytest_configure(self, config: pytest.Config) -> None:
        import sklearn.preprocessing
        import sklearn.preprocessing._encoders
        import sklearn.preprocessing._label

        import brantel.sklearn

        for name in brantel.sklearn.__all__:
            ours = getattr(brantel.sklearn, name)
            for module in (sklearn.preprocessing, sklearn.preprocessing._encoders, sklearn.preprocessing._label):
                if hasattr(module, name):
                    setattr(module, name, ours)

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if report.when == "call" or report.outcome != "passed":
            self.outcomes[report.outcome] = self.outcomes.get(report.outcome, 0) + 1


def main(argv: list[str]) -> int:
    names = [arg for arg in argv if not arg.startswith("-")] or list(SUITES)
    extra = argv[argv.index("--") + 1 :] if "--" in argv else []
    import sklearn

    tests = f"{sklearn.__path__[0]}/preprocessing/tests"
    summary, status = [], 0
    for name in names:
        path, keyword = SUITES[name]
        plugin = SwapEncoders()
        code = pytest.main([f"{tests}/{path}", "-k", keyword, "-q", "-p", "no:cacheprovider", *extra], plugins=[plugin])
        status = status or int(code)
        passed, failed = plugin.outcomes.get("passed", 0), plugin.outcomes.get("failed", 0)
        summary.append(f"{name}: {passed} passed of {passed + failed}, {plugin.outcomes.get('skipped', 0)} skipped")
    print("\n".join(summary))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
