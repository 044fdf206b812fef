# Every target does its own set-up on a fresh machine with Python 3.12 and a
# C++ compiler: the virtual environment is made on first use.
PYTHON ?= python3.12
VENV   ?= .venv
PY      = $(VENV)/bin/python
PIP     = $(PY) -m pip
SOURCES = $(shell find src -type f) pyproject.toml meson.build

.PHONY: test demo bench sanitize fuzz stubtest wheeltest clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip

# Installs the package (a real wheel build, not the source tree) with the
# extras the tests and examples use.
$(VENV)/.installed: $(PY) $(SOURCES)
	$(PIP) install --quiet ".[test,examples]"
	touch $@

test: $(VENV)/.installed
	$(PY) -m pytest

demo: $(VENV)/.installed
	$(PY) examples/demo.py

# Timings against the peers; QUICK=1 for a run well under a minute.
bench: $(VENV)/.installed
	$(PIP) install --quiet ".[bench]"
	$(PY) benchmarks/run.py $(if $(QUICK),--quick)
	$(PY) benchmarks/bench_layer.py $(if $(QUICK),--quick)

# The whole test suite against an AddressSanitizer + UBSan build.
sanitize: $(VENV)/.installed
	bash scripts/sanitize.sh

# Coverage-guided fuzzing for FUZZ_SECONDS (default 600).
fuzz: $(VENV)/.installed
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

# The type stubs against the built module (stubtest), and mypy on the examples.
stubtest: $(VENV)/.installed
	VENV=$(VENV) bash scripts/stubtest.sh

# sdist, then the wheel built from it, installed into a new environment
# outside the tree, where the test suite runs against it.
wheeltest: $(PY)
	VENV=$(VENV) bash scripts/wheeltest.sh

clean:
	rm -rf build build-* builddir dist $(VENV)
