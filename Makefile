# make run   installs what is missing, builds, starts the program
# make test  installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
# A JOBS given on the command line or in the environment also bounds the
# sanitizer and fuzz runs (their builds and how many run at once); without
# it they keep their own defaults.
ifneq ($(filter command line environment,$(origin JOBS)),)
SANITIZER_JOBS_ENV := SANITIZER_JOBS=$(JOBS) SANITIZER_BUILD_JOBS=$(JOBS)
FUZZ_JOBS_ENV := FUZZ_JOBS=$(JOBS)
endif

.PHONY: all setup configure build run test clean check-sanitizers fuzz

all: build

setup:
	@scripts/setup

# CMAKE_FLAGS: extra settings of a first configure (CI turns warnings into
# errors with -DVELK_WERROR=ON).
CMAKE_FLAGS ?=
configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/desktop/velk

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	@rm -rf $(BUILD)

# The suite under the address, undefined-behaviour and thread sanitizers
# (build-asan, build-tsan); not part of `make test`.
check-sanitizers: setup
	@$(SANITIZER_JOBS_ENV) scripts/check-sanitizers

# Every libFuzzer target for FUZZ_RUNS inputs each, at most FUZZ_SECONDS
# (four times that for the slower targets; build-fuzz, clang).
FUZZ_RUNS ?= 1000000
FUZZ_SECONDS ?= 600
fuzz: setup
	@FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_SECONDS=$(FUZZ_SECONDS) $(FUZZ_JOBS_ENV) scripts/fuzz
