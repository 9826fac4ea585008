# Every target sets up what it needs on a fresh machine: the virtual environment
# (python3.12), the pinned tools, the build of the package and its installation.

PYTHON ?= $(shell for p in python3.12 $$HOME/.pyenv/versions/3.12*/bin/python3.12 \
             /usr/local/bin/python3.12 /usr/bin/python3.12; do \
             "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null \
             && { command -v "$$p"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: venv build test demo bench dev devtest sanitize clean

# The virtual environments: .venv, and .venv-sanitize for `make sanitize`.
%/.installed: requirements-dev.txt
	@test -n "$(PYTHON)" || { echo "python3.12 not found; set PYTHON=/path/to/python3.12"; exit 1; }
	"$(PYTHON)" -m venv $*
	$*/bin/python -m pip install --quiet -r requirements-dev.txt
	touch $@

venv: $(VENV)/.installed

# Builds the wheel in a persistent build directory (incremental) and installs it.
build: venv
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .

test: build
	$(PY) -X dev -m pytest $(PYTEST_ARGS)

# Compiles the example programs for the example machine and prints their vyr programs.
demo: build
	cd examples && ../$(PY) demo.py

# Compilation against parse time on generated programs of 100 to 10,000 lines.
bench: build
	$(PY) bench/compile_speed.py

# Developer loop: modules built in place under src/, tests run against the tree.
dev: venv
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCORVANE_INPLACE=ON \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build build/dev

devtest: dev
	PYTHONPATH=src $(PY) -X dev -m pytest $(PYTEST_ARGS)

# The tests against a build under AddressSanitizer and UndefinedBehaviorSanitizer
# (RelWithDebInfo, unstripped, so that reports name the C++ functions), installed in
# an environment and a build folder of its own. The interpreter loads the modules
# with g++'s sanitizer runtimes preloaded and allocates through malloc, so that ASan
# sees its objects too; any report ends the process with a failure. CPython keeps
# memory at exit by design, so leaks are left to the leak tests. ASan's larger frames
# take the deep-recursion tests past the usual 8 MB of stack (they need about 12 MB).
# pytest captures sys.stdout and sys.stderr only, so that a report that ends the
# test process itself is written to the terminal instead of its capture file.
SANITIZE_VENV := .venv-sanitize
SANITIZE_PY := $(SANITIZE_VENV)/bin/python
SANITIZE_CXX := g++
SANITIZE_STACK_KB := 65536
SANITIZE_ENV = LD_PRELOAD="$$($(SANITIZE_CXX) -print-file-name=libasan.so) $$($(SANITIZE_CXX) -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    PYTHONMALLOC=malloc

sanitize: $(SANITIZE_VENV)/.installed
	CXX=$(SANITIZE_CXX) $(SANITIZE_PY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
	    -Cbuild-dir=build/sanitize -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false \
	    -Ccmake.define.CORVANE_SANITIZE=ON .
	ulimit -s $(SANITIZE_STACK_KB) && $(SANITIZE_ENV) $(SANITIZE_PY) -X dev -m pytest --capture=sys $(PYTEST_ARGS)

clean:
	rm -rf build $(VENV) $(SANITIZE_VENV)
	find src -name '*.so' -delete
