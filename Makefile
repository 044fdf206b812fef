# Every target does its own set-up on a fresh machine with Python 3.12 and a
# C++ compiler: the virtual environment is made on first use.
PYTHON ?= python3.12
VENV   ?= .venv
PY      = $(VENV)/bin/python
PIP     = $(PY) -m pip
SOURCES = $(shell find src -type f) pyproject.toml meson.build

.PHONY: test demo bench sanitize fuzz clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip

# Installs the package (a real wheel build, not the source tree) with its test extra.
$(VENV)/.installed: $(PY) $(SOURCES)
	$(PIP) install --quiet ".[test]"
	touch $@

test: $(VENV)/.installed
	$(PY) -m pytest

demo: $(VENV)/.installed
	$(PY) examples/demo.py

# Timings against the peers; QUICK=1 for a run well under a minute.
bench: $(VENV)/.installed
	$(PIP) install --quiet ".[bench]"
	$(PY) benchmarks/run.py $(if $(QUICK),--quick)

# The whole test suite against an AddressSanitizer + UBSan build.
sanitize: $(VENV)/.installed
	bash scripts/sanitize.sh

# Coverage-guided fuzzing for FUZZ_SECONDS (default 600).
fuzz: $(VENV)/.installed
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

clean:
	rm -rf build build-* builddir dist $(VENV)
