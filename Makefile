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

clean:
	rm -rf build build-* builddir dist $(VENV)
