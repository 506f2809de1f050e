# The two commands: `make run` starts the simulator, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: all deps configure build run test test-asan bench clean target test-target flash selftest

all: build

deps:
	@tools/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The simulator alone: a fresh clone need not build the test suite to run it.
run: configure
	cmake --build $(BUILD) --target tavrel-sim -j$(JOBS)
	./$(BUILD)/tavrel-sim $(ARGS)

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

# The suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON
	cmake --build build-asan -j$(JOBS)
	cd build-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan-suppressions.txt ctest -j$(JOBS) --output-on-failure

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_BENCH=ON -DTAVREL_TESTS=OFF
	cmake --build build-bench -j$(JOBS)
	./build-bench/bench/tavrel_bench
	./build-bench/bench/vcd_bench
	/usr/bin/python3 bench/web_bench.py build-bench/tavrel-sim
	/usr/bin/python3 bench/web_server_bench.py build-bench/tavrel-sim
	./build-bench/bench/image_run_bench
	./build-bench/bench/image_bench
	/usr/bin/python3 bench/gdb_bench.py build-bench/tavrel-sim build-target/tavrel.elf

# The STM32F103 image (build-target/tavrel.elf, .bin, .hex) and its size and
# stack report; the target's tests under QEMU.
target:
	@tools/install-deps target
	cmake -S platform/stm32f1 -B build-target -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	      -DTAVREL_HOST_BUILD=$(CURDIR)/$(BUILD)
	cmake --build build-target -j$(JOBS)
	@cat build-target/size-report.txt

# Puts build-target/tavrel.bin on a board: PORT=/dev/ttyUSB0 through the
# chip's serial bootloader (stm32flash), or PROBE=stlink / PROBE=openocd
# through an ST-LINK on SWD. Each verifies what it wrote.
flash: target
	@tools/flash $(if $(PORT),--port $(PORT)) $(if $(PROBE),--probe $(PROBE)) $(if $(BAUD),--baud $(BAUD)) \
	    --image build-target/tavrel.bin --elf build-target/tavrel.elf

# The board self-test image, build-target/selftest.elf (.bin beside it):
# flash it first on a new board (docs/hardware.md, bring-up).
selftest: target
	cmake --build build-target --target selftest -j$(JOBS)
	@arm-none-eabi-size build-target/selftest.elf

# The image also runs on the host simulator's image engine: the host build first.
test-target: build target
	cd build-target && ctest -j$(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD) build-asan build-bench build-target
