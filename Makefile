# Top-level driver. `make run` boots the image in QEMU; `make test` builds
# every variant and runs every test. Both install missing Debian packages.
JOBS    ?= $(shell nproc)
BUILD   ?= build
CMAKE   := cmake -G Ninja -Wno-dev
QEMU_OPTS ?=
CMDLINE ?=
PYTEST  := /usr/bin/python3 -m pytest

.PHONY: all deps image host asan host32 tsan fuzz-build fuzz fuzz-smoke unit machine test run coverage bench clean

all: image host

deps:
	@./tools/install-deps.sh

$(BUILD)/%/build.ninja:
	$(CMAKE) -S . -B $(BUILD)/$* -DDRVK_TARGET=$*

image: deps $(BUILD)/image/build.ninja
	cmake --build $(BUILD)/image -j $(JOBS)

host asan host32 tsan: %: deps $(BUILD)/%/build.ninja
	cmake --build $(BUILD)/$* -j $(JOBS)

unit: host asan host32 tsan
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/host32 --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) -L tsan

machine: image
	@if [ -n "$$(ls tests/machine/test_*.py 2>/dev/null)" ]; then \
	    DRVK_IMAGE=$(CURDIR)/$(BUILD)/image/drvk.bin $(PYTEST) -q tests/machine; \
	else echo "no machine tests yet"; fi

# Fuzzing (clang libFuzzer, ASan, UBSan): every tests/fuzz/fuzz_*.cpp.
# `make test` gives all targets together FUZZ_SMOKE_SECONDS; `make fuzz`
# gives each target FUZZ_SECONDS.
FUZZ_SMOKE_SECONDS ?= 90
FUZZ_SECONDS ?= 600
fuzz-build: deps $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS)

fuzz-smoke: fuzz-build
	./tools/run-fuzz.sh $(BUILD)/fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	./tools/run-fuzz.sh $(BUILD)/fuzz 0 $(FUZZ_SECONDS)

test: unit fuzz-smoke machine

run: image
	@if [ ! -f $(BUILD)/image/drvk.bin ]; then \
	    echo "The boot image is not built yet."; exit 1; fi
	qemu-system-i386 -accel tcg -m 256 -display curses \
	    -kernel $(BUILD)/image/drvk.bin -append "$(CMDLINE)" $(QEMU_OPTS)

# Fault coverage of the tests, kept in docs/coverage.md.
coverage: host
	cmake --build $(BUILD)/host --target drvk_coverage
	@mkdir -p docs
	$(BUILD)/host/bench/drvk_coverage --trials 100 > docs/coverage.md.new
	mv docs/coverage.md.new docs/coverage.md
	@cat docs/coverage.md

# Throughput of the tests against hand-written loops and roofline kernels.
bench: host
	cmake --build $(BUILD)/host --target drvk_bench
	$(BUILD)/host/bench/drvk_bench --benchmark_counters_tabular=true

clean:
	rm -rf $(BUILD)
