# Thin wrapper over CMake. See README.md.
#   make run             install what is missing, build, run the server on conf/mvserver.dev.conf
#   make test            install, build, run every unit, fuzz-replay and integration test
#   make test SANITIZE=1 the same with address and undefined-behaviour sanitizers
#   make test SANITIZE=thread  the same with ThreadSanitizer
#   make bench           build and run the benchmarks (installs their reference servers)
#   make fuzz            build the libFuzzer targets with clang and fuzz each briefly
#   make clean

JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

ifeq ($(SANITIZE),1)
  BUILD_DIR ?= build-asan
  CMAKE_EXTRA += -DMV_SANITIZE=address,undefined
else ifeq ($(SANITIZE),thread)
  BUILD_DIR ?= build-tsan
  CMAKE_EXTRA += -DMV_SANITIZE=thread
else
  BUILD_DIR ?= build
endif

# PCH=0 builds without precompiled headers: a tree a quarter of the size, in about the same time.
ifeq ($(PCH),0)
  CMAKE_EXTRA += -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON
endif

FUZZ_SECONDS ?= 20
# Large enough to keep the deeply nested seeds (150 to 200 KB) whole.
FUZZ_MAX_LEN ?= 262144
DEV_CONF := var/mvserver.conf

.PHONY: all deps build run test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The development configuration is copied once into var/, with its data paths made absolute,
# so that settings the server saves at exit never rewrite the committed file.
$(DEV_CONF): conf/mvserver.dev.conf
	@mkdir -p var/log var/db
	@if [ ! -f $@ ]; then sed "s|@VAR@|$(CURDIR)/var|g" $< > $@ && chmod 600 $@; fi

run: build $(DEV_CONF)
	./$(BUILD_DIR)/mvserver/mvserver /no-service $(CURDIR)/$(DEV_CONF)

# ctest names the tests it skipped; ctest_skipped.py adds each one's reason.
CTEST_RESULTS = $(CURDIR)/$(BUILD_DIR)/Testing/ctest-results.xml
test: build
	status=0; cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) \
	  --output-junit $(CTEST_RESULTS) || status=$$?; \
	/usr/bin/python3 $(CURDIR)/scripts/ctest_skipped.py $(CTEST_RESULTS); exit $$status

bench: deps
	@bash scripts/install-bench-deps.sh
	cmake -S . -B build-bench -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_BENCH=ON -DMV_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target run_bench

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMV_FUZZ=ON -DMV_BUILD_TESTS=OFF -DMV_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/tests/*_fuzz; do \
	  name=$$(basename $$f); mkdir -p build-fuzz/corpus/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS)s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) build-fuzz/corpus/$$name tests/fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
