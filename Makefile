# make run   installs what is missing, builds, starts the program
# make test  installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test clean check-sanitizers fuzz

all: build

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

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
	@scripts/check-sanitizers

# Every libFuzzer target for FUZZ_SECONDS each (build-fuzz, clang).
FUZZ_SECONDS ?= 60
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz
