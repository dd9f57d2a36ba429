# Entry points: `make test` and `make demo` work on a fresh machine.
SHELL := /bin/bash
PYTHON ?= python3
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)

# Debian packages the build needs; later layers extend this list.
DEB_PACKAGES := g++ cmake ninja-build ccache python3-dev libroaring-dev libtbb-dev \
	nlohmann-json3-dev libfmt-dev zlib1g-dev libgtest-dev libbenchmark-dev libicu-dev libstemmer-dev \
	liblz4-dev

# Debian packages the benchmarks read their corpora from (make bench-deps); every benchmark
# that needs one adds it here.
BENCH_DEB_PACKAGES := fortunes wamerican wamerican-huge wordnet-base

# Installs the Debian packages of $(1) that are missing (as root), or names them and fails.
define install_debian_packages
	@missing=""; for p in $(1); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "missing Debian packages:$$missing (run as root to install)"; exit 1; fi; \
	  echo "installing:$$missing"; \
	  DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# pip-installs the requirements of the file $(1) whose module (or program) is missing.
define install_python_packages
	@$(PYTHON) tools/missing_python_packages.py $(1) | { read -r pkgs || true; \
	  if [ -n "$$pkgs" ]; then echo "pip installing: $$pkgs"; $(PYTHON) -m pip install -q $$pkgs; fi; }
endef

GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps configure build test demo bench bench-quick bench-corpus bench-configure bench-deps sanitize tsan wheel wheel-check clean bench-text bench-text-quick

deps:
	$(call install_debian_packages,$(DEB_PACKAGES))
	$(call install_python_packages,requirements.txt)

configure: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DPython_EXECUTABLE=$$(command -v $(PYTHON)) ; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) -m pytest -q tests/python

demo: deps
	$(PYTHON) -m pip install -q .
	cd examples && $(PYTHON) quickstart.py && $(PYTHON) tour.py

bench-deps: deps
	-$(call install_debian_packages,$(BENCH_DEB_PACKAGES)) || echo "benchmark corpora not installed: $(BENCH_DEB_PACKAGES)"
	@for p in $$(cat requirements-bench.txt); do \
	  $(PYTHON) -m pip install -q $$p || echo "benchmark peer not installed: $$p"; done

# The benchmarks use the Release (-O3) tree build/bench; compare.py imports the
# module from build/bench/python. `make bench` runs the peer comparison (into
# bench/results), then the C++ benchmark programs; `make bench-quick` runs the
# comparison alone on 10,000 vectors (into build/bench-quick).
BENCH_DIR := build/bench

bench-configure: deps
	cmake -S . -B $(BENCH_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVORBIX_BUILD_TESTS=OFF \
	  -DVORBIX_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))

bench: bench-corpus
	cmake --build $(BENCH_DIR) -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BENCH_DIR)/python $(PYTHON) bench/compare.py --out bench/results
	$(PYTHON) bench/run_all.py $(BENCH_DIR)

# The text benchmarks' corpus (1,000,000 generated documents, a 100,000-document cut and query
# files by band beside it), written once.
BENCH_DATA := build/bench-data
TEXT_CORPUS := $(BENCH_DATA)/text_corpus.tsv
bench-corpus: bench-configure
	cmake --build $(BENCH_DIR) -j $(JOBS) --target gen_corpus
	@mkdir -p $(BENCH_DATA)
	@test -f $(TEXT_CORPUS) || $(BENCH_DIR)/tools/gen_corpus $(TEXT_CORPUS)

bench-quick: bench-configure
	cmake --build $(BENCH_DIR) -j $(JOBS) --target vorbix
	PYTHONPATH=$(CURDIR)/$(BENCH_DIR)/python $(PYTHON) bench/compare.py --quick --out build/bench-quick

# The text and hybrid report (bench/results/text_compare.md and .json): end-to-end BM25 against
# the oracle and the peers, hybrid, the flush before a text search, and the engine benchmarks'
# figures. `make bench-text-quick` runs it on 10,000 documents and 100 queries into
# build/bench-text-quick.
TEXT_BENCH_TARGETS := vorbix bm25_oracle text_query_bench text_index_bench text_bridge_bench
bench-text: bench-corpus
	cmake --build $(BENCH_DIR) -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BENCH_DIR)/python $(PYTHON) bench/text_compare.py --million --out bench/results

bench-text-quick: bench-corpus
	cmake --build $(BENCH_DIR) -j $(JOBS) --target $(TEXT_BENCH_TARGETS)
	PYTHONPATH=$(CURDIR)/$(BENCH_DIR)/python $(PYTHON) bench/text_compare.py --quick --out build/bench-text-quick

# Sanitizer trees. ASan+UBSan runs every C++ test, then the whole Python suite against this
# tree's module; the uninstrumented interpreter needs the ASan runtime preloaded, and it leaks at
# exit, so leak checks stay on for the C++ tests only. libstdc++ is preloaded after it: the
# interpreter does not link it, and the runtime's exception interceptor, set up at start, would
# otherwise find no __cxa_throw and abort at the module's first C++ throw.
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
.PHONY: test-asan test-tsan
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: deps
	cmake -S . -B $(ASAN_DIR) $(GENERATOR) -DVORBIX_SANITIZE=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(UBSAN_ENV) \
	  ctest --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 $(UBSAN_ENV) \
	  PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/python $(PYTHON) -m pytest -q tests/python

# ThreadSanitizer on the C++ tests labelled "concurrency" only; Python does not run under it.
# The longest access history keeps both stacks of a report restorable, which the suppressions
# (TBB's own frames) need.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=7:$\
suppressions=$(CURDIR)/.tsan-suppressions

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(GENERATOR) -DVORBIX_TSAN=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(TSAN_DIR) -j $(JOBS) --target vorbix_concurrency_tests
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L concurrency

# Older names of the two targets.
sanitize: test-asan
tsan: test-tsan

# The portable wheels, in dist/, one for every Python that requires-python admits and the machine
# has (tools/wheel_pythons.py): pip builds the module as `pip install .` does (Release, LZ4 and
# libstemmer linked in from their static archives), each Python in turn in one tree,
# build/wheel, so that the layer libraries compile once and only the module's own sources again
# for the next Python; then auditwheel copies the shared libraries it still needs (CRoaring,
# oneTBB, fmt, ICU) into each wheel and gives it the oldest manylinux tag its symbol versions
# allow.
WHEEL_DIR := dist
WHEEL_RAW_DIR := build/wheel-raw
WHEEL_BUILD_DIR := build/wheel
wheel: deps
	$(call install_debian_packages,python3-venv)
	$(call install_python_packages,requirements-wheel.txt)
	rm -rf $(WHEEL_RAW_DIR) && rm -f $(WHEEL_DIR)/vorbix-*.whl
	@pythons="$$($(PYTHON) tools/wheel_pythons.py)" || exit 1; \
	for py in $$pythons; do \
	  echo "wheel for $$py"; \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $$py -m pip wheel -q --no-deps -w $(WHEEL_RAW_DIR) \
	    --config-settings=build-dir=$(WHEEL_BUILD_DIR) . || exit 1; \
	done
	for w in $(WHEEL_RAW_DIR)/vorbix-*.whl; do \
	  $(PYTHON) -m auditwheel repair -w $(WHEEL_DIR) $$w || exit 1; done

# Installs each wheel into a fresh virtual environment of its Python and uses it where the shared
# libraries of DEB_PACKAGES are hidden (a private mount namespace), then runs tests/python against
# one of them there (tools/wheel_check.py).
wheel-check: wheel
	$(PYTHON) tools/wheel_check.py --suite --packages "$(DEB_PACKAGES)" $(WHEEL_DIR)/vorbix-*.whl

clean:
	rm -rf build

# Fuzzing: libFuzzer needs clang, and only clang 19 compiles libstdc++ 12's std::expected, so the
# fuzz tree (build-fuzz) uses Debian's clang-19 with its runtime; g++ stays the project compiler.
# FUZZ_TARGETS picks targets (default: every fuzz/targets/*.cc), FUZZ_SECONDS the time of each,
# FUZZ_PARALLEL how many fuzzers run at once.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 3
FUZZ_TARGETS ?= $(sort $(notdir $(basename $(wildcard fuzz/targets/*.cc))))
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev
.PHONY: fuzz fuzz-deps fuzz-build fuzz-merge fuzz-seeds

fuzz-deps:
	$(call install_debian_packages,$(FUZZ_PACKAGES))

fuzz-build: deps fuzz-deps
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then \
	  CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DVORBIX_FUZZING=ON; fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	fuzz/run.sh run $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

fuzz-merge: fuzz-build
	fuzz/run.sh merge $(FUZZ_TARGETS)

fuzz-seeds: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target fuzz_seeds
	$(BUILD_DIR)/fuzz/fuzz_seeds fuzz/corpus
