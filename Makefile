# Top-level driver. `make run` boots the image in QEMU; `make test` builds
# every variant and runs every test. Both install missing Debian packages.
JOBS    ?= $(shell nproc)
BUILD   ?= build
CMAKE   := cmake -G Ninja -Wno-dev
QEMU_OPTS ?=
CMDLINE ?=
PYTEST  := /usr/bin/python3 -m pytest
# QEMU machines run side by side: most of a machine test is a guest waiting
# on its own clock or on the harness, so more machines than cores pay off.
MACHINE_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
# A compiler cache, where installed: another build of the same sources (a
# second checkout included) compiles only what changed.
ifneq ($(shell command -v ccache 2>/dev/null),)
export CCACHE_BASEDIR := $(CURDIR)
CMAKE += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif
# ThreadSanitizer runs only the coordination tests: build only those.
TSAN_TESTS := $(basename $(notdir $(wildcard $(addprefix tests/unit/test_,$(addsuffix *.cpp,barrier lock coord whole)))))

.PHONY: all deps image host asan host32 tsan fuzz-build fuzz fuzz-smoke unit tools-test layers machine test run coverage bench bench-pass netboot media usb-image deb clean

all: image host

# Cheap when nothing is missing (one dpkg-query, no network), so every
# target may depend on it; cmake itself may be among what it installs, hence
# the configure step waits for it even under make -j.
deps:
	@./tools/install-deps.sh

$(BUILD)/%/build.ninja: | deps
	$(CMAKE) -S . -B $(BUILD)/$* -DDRVK_TARGET=$*

image: deps $(BUILD)/image/build.ninja
	cmake --build $(BUILD)/image -j $(JOBS)

host asan host32: %: deps $(BUILD)/%/build.ninja
	cmake --build $(BUILD)/$* -j $(JOBS)

tsan: deps $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS) --target $(TSAN_TESTS)

unit: host asan host32 tsan
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/host32 --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) -L tsan

machine: image media usb-image
	@if [ -n "$$(ls tests/machine/test_*.py 2>/dev/null)" ]; then \
	    DRVK_IMAGE=$(CURDIR)/$(BUILD)/image/drvk.bin DRVK_MEDIA=$(CURDIR)/$(MEDIA)/dravikscan.iso \
	    DRVK_USB_IMAGE=$(CURDIR)/$(MEDIA)/dravikscan-usb.img \
	    $(PYTEST) -q --durations=15 -n $(MACHINE_JOBS) tests/machine; \
	else echo "no machine tests yet"; fi

# Host-side tools (the fleet harness) tested over recorded logs.
tools-test: deps
	$(PYTEST) -q tests/tools

# No include from a lower floor of src/ to a higher one, and no call either
# but the ports ARCHITECTURE.md lists (the floors: ARCHITECTURE.md, the
# table: tools/check-layers.py). The calls are read from the objects of the
# image and of the host build, so both are built first.
layers: image $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host -j $(JOBS) --target drvk_host
	/usr/bin/python3 tools/check-layers.py --objects $(BUILD)/image/CMakeFiles/drvk_objs.dir/src \
	    --objects $(BUILD)/host/CMakeFiles/drvk_host.dir/src

test: layers unit tools-test fuzz-smoke machine

# One hybrid image for CDs and USB sticks: GRUB for BIOS (i386-pc), 32-bit
# UEFI (i386-efi) and 64-bit UEFI (x86_64-efi), with the same menu on each.
MEDIA := $(BUILD)/media
media: image
	@rm -rf $(MEDIA)/root && mkdir -p $(MEDIA)/root/boot/grub
	cp $(BUILD)/image/drvk.bin $(MEDIA)/root/boot/drvk.bin
	cp packaging/media/grub.cfg $(MEDIA)/root/boot/grub/grub.cfg
	cp packaging/media/drvk.cfg $(MEDIA)/root/drvk.cfg
	grub-mkrescue -o $(MEDIA)/dravikscan.iso $(MEDIA)/root -- -volid DRAVIKSCAN 2>$(MEDIA)/grub-mkrescue.log || \
	    { cat $(MEDIA)/grub-mkrescue.log; exit 1; }
	@echo "$(MEDIA)/dravikscan.iso"

# A writable USB stick image for dd: GRUB for BIOS, 32-bit and 64-bit UEFI
# on one FAT32 partition that takes options (drvk.cfg) and saved reports.
usb-image: image
	@mkdir -p $(MEDIA)
	./tools/make-usb-image.sh $(BUILD)/image/drvk.bin $(MEDIA)/dravikscan-usb.img
	@echo "$(MEDIA)/dravikscan-usb.img"

# A Debian package: the image in /boot and entries in the host's GRUB menu.
deb: image
	@mkdir -p $(BUILD)/deb
	./tools/make-deb.sh $(BUILD)/image/drvk.bin $(BUILD)/deb

# Network boot: the image and an iPXE script for any TFTP or HTTP server.
netboot: image
	@mkdir -p $(BUILD)/netboot
	cp $(BUILD)/image/drvk.bin packaging/netboot/drvk.ipxe $(BUILD)/netboot/
	@echo "Serve $(BUILD)/netboot/ by TFTP or HTTP; boot file: drvk.ipxe"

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

# One whole pass on the simulated PC next to memtester and stressapptest over
# the same memory (BENCH_PASS_MB MiB, every core), against the roofline.
BENCH_PASS_MB ?= 1024
bench-pass: host
	cmake --build $(BUILD)/host --target drvk_bench drvk_pass_sim
	/usr/bin/python3 tools/bench_pass.py --build $(BUILD)/host --mem $(BENCH_PASS_MB)

clean:
	rm -rf $(BUILD)
