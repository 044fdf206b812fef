# Every target does its own set-up on a fresh machine with CPython 3.12 and a
# C++ compiler: the virtual environment is made on first use. For 3.13, give
# another interpreter and environment:
#   make test PYTHON=python3.13 VENV=.venv313
# WERROR=1 makes every compiler warning of the package build an error.
PYTHON ?= python3.12
VENV   ?= .venv
PY      = $(VENV)/bin/python
# Every install takes its versions from constraints.txt, so that a fresh
# clone runs the same tools today and in a month.
PIP     = $(PY) -m pip install --quiet -c constraints.txt
SOURCES = $(shell find src -type f) pyproject.toml meson.build constraints.txt

.PHONY: test demo bench sanitize fuzz stubtest wheeltest clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) --upgrade pip

# The package alone (a real wheel build, not the source tree), built by the
# pinned build tools in the environment itself (meson-python runs meson and
# ninja from PATH), with only NumPy beside it.
$(VENV)/.package: $(PY) $(SOURCES)
	$(PIP) meson-python meson ninja
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PIP) --no-build-isolation $(if $(WERROR),-Csetup-args=-Dwerror=true) .
	touch $@

# The extras that the tests and examples use, taken from the installed
# package's metadata, so the package is not built a second time.
$(VENV)/.installed: $(VENV)/.package
	$(PIP) "brantel[test,examples]"
	touch $@

test: $(VENV)/.installed
	$(PY) -m pytest

# The tour of a pandas frame through brantel: needs pandas (scikit-learn, if
# installed, adds the OrdinalEncoder step).
demo: $(VENV)/.package
	$(PIP) pandas
	$(PY) examples/demo.py

# Timings against the peers; QUICK=1 for a run of a few minutes. ONLY="floor
# arrow" runs those parts alone (of BENCH_PARTS); the targets are judged from
# every result file present, each with the commit it measured. The A/B parts
# build the earlier commits they compare with (benchmarks/build_commit.sh).
BENCH_PARTS = lists floor layer columns threads shared pickles arrow dask
bench_part = $(if $(filter $(1),$(or $(ONLY),$(BENCH_PARTS))),$(2))
BENCH_Q = $(if $(QUICK),--quick)
bench: $(VENV)/.package
	$(PIP) "brantel[bench]"
	$(call bench_part,lists,$(PY) benchmarks/run.py $(BENCH_Q))
	$(call bench_part,floor,$(PY) benchmarks/bench_floor.py $(BENCH_Q))
	$(call bench_part,layer,$(PY) benchmarks/bench_layer.py $(BENCH_Q))
	$(call bench_part,columns,$(PY) benchmarks/bench_columns.py $(BENCH_Q))
	$(call bench_part,threads,$(PY) benchmarks/bench_threads.py $(BENCH_Q))
	$(call bench_part,shared,VENV=$(VENV) $(PY) benchmarks/bench_shared_ab.py --against-commit 0c4f865 $(BENCH_Q))
	$(call bench_part,pickles,$(PY) benchmarks/bench_engine.py $(BENCH_Q))
	$(call bench_part,arrow,VENV=$(VENV) $(PY) benchmarks/bench_arrow.py --against-commit f8f5611 $(BENCH_Q))
	$(call bench_part,dask,$(PIP) "brantel[dask]" && $(PY) benchmarks/bench_dask.py $(BENCH_Q))
	$(PY) benchmarks/bench_targets.py $(BENCH_Q)

# The whole test suite against an AddressSanitizer + UBSan build.
sanitize: $(VENV)/.installed
	VENV=$(VENV) bash scripts/sanitize.sh

# Coverage-guided fuzzing for FUZZ_SECONDS (default 600); its inputs include
# pyarrow and pandas columns, so it takes the test extras.
fuzz: $(VENV)/.installed
	VENV=$(VENV) bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

# The type stubs against the built module (stubtest), and mypy on the examples.
stubtest: $(VENV)/.installed
	VENV=$(VENV) bash scripts/stubtest.sh

# sdist, then the wheel built from it, installed into a new environment
# outside the tree, where the test suite runs against it.
wheeltest: $(PY)
	VENV=$(VENV) bash scripts/wheeltest.sh

clean:
	rm -rf build build-* builddir dist $(VENV)
