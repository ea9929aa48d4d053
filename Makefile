# Entry points. CMake does the real work underneath; kernel modules go through kbuild.
#   make deps    install the Debian packages the build and the tests need
#   make build   build everything into build/ (programs in build/bin, modules in build/modules)
#   make cross   the same for 32-bit ARM hard-float into build-armhf/ (= ARCH=armhf make build)
#   make test    deps + build + every test suite
#   make test-stress    the VM suites alone with their stress loops STRESS_SCALE
#                       times longer (default 10; STRESS_SUITES: names, default all)
#   make vm-debug-kernel    build the VM rig's debug kernel (KASAN, lockdep, ...) once
#                           into its cache (scripts/vm-debug-kernel.sh says where)
#   make test-vm-debug  the VM suites on that kernel (STRESS_SUITES; DEBUG_STRESS_SCALE,
#                       default 1, for the stress loops); not part of make test
#   make fuzz    build the libFuzzer targets (clang, ASan/UBSan) into build/fuzz
#   make fuzz-long      run every fuzz target on its corpus, FUZZ_SECONDS or FUZZ_RUNS
#                       each (FUZZ_FILTER: a regex over target names), JOBS at a time
#   make fuzz-coverage  replay the corpora through a coverage build, print line coverage
#   make test-sanitize  the unit and system suites on an ASan+UBSan build (build-asan)
#   make test-tsan      the same on a TSan build (build-tsan)
#   make demo    run the virtual-LAN demo (builds only what it runs)
#   make demo-keep      the same LAN, kept up as it is until Ctrl-C
#   make demo-shell     a shell in a running demo's namespaces, where ubus reaches its bus
#   make bench   run the benchmarks under bench/
#   make soak    cloudagent's soak with a link broken every 20 s (SOAK_SECONDS, 1800)
PLATFORM ?= auto
ARCH     ?= native
ifeq ($(ARCH),native)
BUILD    ?= build
else
BUILD    ?= build-$(ARCH)
CROSS    := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(ARCH).toolchain.cmake
endif
BUILD_TYPE ?= RelWithDebInfo
JOBS     ?= $(shell nproc)
FUZZ_SECONDS ?= 1200
FUZZ_RUNS    ?= 10000000
FUZZ_FILTER  ?= .
SOAK_SECONDS ?= 1800
# address (ASan with UBSan) or thread (TSan): a sanitizer build of everything
SANITIZE ?=
STRESS_SCALE ?= 10
DEBUG_STRESS_SCALE ?= 1
STRESS_SUITES ?=
# VMs booted at once by test-stress (each has 2 virtual cores)
STRESS_VMS   ?= 3

.PHONY: all deps build cmake-build modules cross fuzz fuzz-long fuzz-coverage test test-stress vm-debug-kernel \
	test-vm-debug test-paths test-sanitize test-tsan demo demo-keep demo-shell demo-build bench soak clean

all: build

deps:
	@scripts/deps.sh

build: cmake-build modules

cmake-build:
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) $(CROSS) -DPLATFORM=$(PLATFORM) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE=$(SANITIZE) >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

modules:
	@if [ -x scripts/build-modules.sh ]; then ARCH=$(ARCH) scripts/build-modules.sh $(BUILD); fi

cross:
	@$(MAKE) --no-print-directory build ARCH=armhf BUILD=build-armhf

fuzz:
	@mkdir -p $(BUILD)/fuzz
	@cmake -S . -B $(BUILD)/fuzz -DFUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug >$(BUILD)/fuzz.configure.log 2>&1 || { cat $(BUILD)/fuzz.configure.log; exit 1; }
	@cmake --build $(BUILD)/fuzz -j $(JOBS) -- --no-print-directory

fuzz-long: fuzz
	@scripts/fuzz-long.sh $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_RUNS) $(JOBS) '$(FUZZ_FILTER)'

fuzz-coverage:
	@mkdir -p $(BUILD)/fuzz-coverage $(BUILD)/fuzz
	@cmake -S . -B $(BUILD)/fuzz-coverage -DFUZZ=ON -DFUZZ_COVERAGE=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug >$(BUILD)/fuzz-coverage.configure.log 2>&1 || { cat $(BUILD)/fuzz-coverage.configure.log; exit 1; }
	@cmake --build $(BUILD)/fuzz-coverage -j $(JOBS) -- --no-print-directory
	@scripts/fuzz-coverage.sh $(BUILD)/fuzz-coverage $(BUILD)/fuzz '$(FUZZ_FILTER)'

# A checkout under /tmp is refused before anything is built (see scripts/in-test-ns.sh).
test: test-paths deps build fuzz cross
	@scripts/test-all.sh $(BUILD) build-armhf

# Not part of make test: the same VM suites, each stress loop STRESS_SCALE times
# its short round count (the rig forwards VM_STRESS_SCALE into the guests).
VM_SUITES_RUN = scripts/in-test-ns.sh /usr/bin/python3 -m pytest -p no:cacheprovider \
	-n $(STRESS_VMS) --dist loadfile -rfEs $(foreach s,$(STRESS_SUITES),--vm-suite=$(s)) \
	tests/vm/conftest.py
test-stress: test-paths deps build
	@mkdir -p $(BUILD)/tmp
	@VM_STRESS_SCALE=$(STRESS_SCALE) BUILD_DIR=$(abspath $(BUILD)) TMPDIR=$(abspath $(BUILD))/tmp \
		$(VM_SUITES_RUN)

# Debian's kernel source with KASAN, lockdep, DEBUG_ATOMIC_SLEEP and PROVE_RCU,
# built once (JOBS jobs) into a cache outside the checkout.
vm-debug-kernel: deps
	@JOBS=$(JOBS) scripts/vm-debug-kernel.sh

# The VM suites on the debug kernel, with the modules built against it into
# $(BUILD)/vm-debug; run directories in $(BUILD)/vm/runs-debug.
test-vm-debug: test-paths deps build vm-debug-kernel
	@mkdir -p $(BUILD)/tmp
	@KERNEL_TREE=$$(scripts/vm-debug-kernel.sh --dir)/src scripts/build-modules.sh $(BUILD)/vm-debug
	@VM_KERNEL=debug VM_STRESS_SCALE=$(DEBUG_STRESS_SCALE) \
		BUILD_DIR=$(abspath $(BUILD)) TMPDIR=$(abspath $(BUILD))/tmp $(VM_SUITES_RUN)

test-paths:
	@BUILD_DIR=$(abspath $(BUILD)) scripts/in-test-ns.sh --check

# Too long for the time budget of make test: run on their own. The daemons,
# the host platform and the tests are all instrumented; every sanitizer report
# fails the run (see scripts/test-sanitize.sh).
test-sanitize: deps
	@BUILD_DIR=$(abspath build-asan) scripts/in-test-ns.sh --check
	@$(MAKE) --no-print-directory cmake-build BUILD=build-asan SANITIZE=address
	@scripts/test-sanitize.sh build-asan

test-tsan: deps
	@BUILD_DIR=$(abspath build-tsan) scripts/in-test-ns.sh --check
	@$(MAKE) --no-print-directory cmake-build BUILD=build-tsan SANITIZE=thread
	@scripts/test-sanitize.sh build-tsan

# The demo needs lanclientd and, on the host platform layer, the bus daemon and
# the ubus and uci tools: neither the other programs, nor the tests, nor the modules.
demo-build:
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) $(CROSS) -DPLATFORM=$(PLATFORM) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE=$(SANITIZE) >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }
	@targets=lanclientd; grep -qx PLATFORM=host $(BUILD)/platform-tools.env && targets="$$targets ubusd ubus_cli uci_cli"; \
		cmake --build $(BUILD) -j $(JOBS) --target $$targets -- --no-print-directory

demo: deps demo-build
	@scripts/demo.sh $(BUILD)

demo-keep: deps demo-build
	@scripts/demo.sh --keep $(BUILD)

demo-shell:
	@scripts/demo-shell.sh $(BUILD)

bench: deps build
	@for b in bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && { echo "== $$b"; "$$b" $(BUILD) || exit 1; }; done; true

soak: deps build
	@bench/cloud_soak $(BUILD) $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) build-armhf build-asan build-tsan
