# Entry points. CMake does the real work underneath; kernel modules go through kbuild.
#   make deps    install the Debian packages the build and the tests need
#   make build   build everything into build/ (programs in build/bin, modules in build/modules)
#   make test    deps + build + every test suite
#   make fuzz    build the libFuzzer targets (clang, ASan/UBSan) into build/fuzz
#   make demo    run the virtual-LAN demo
#   make bench   run the benchmarks under bench/
PLATFORM ?= auto
BUILD    ?= build
JOBS     ?= $(shell nproc)

.PHONY: all deps build cmake-build modules fuzz test demo bench clean

all: build

deps:
	@scripts/deps.sh

build: cmake-build modules

cmake-build:
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -DPLATFORM=$(PLATFORM) -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

modules:
	@if [ -x scripts/build-modules.sh ]; then scripts/build-modules.sh $(BUILD); fi

fuzz:
	@mkdir -p $(BUILD)/fuzz
	@cmake -S . -B $(BUILD)/fuzz -DFUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug >$(BUILD)/fuzz.configure.log 2>&1 || { cat $(BUILD)/fuzz.configure.log; exit 1; }
	@cmake --build $(BUILD)/fuzz -j $(JOBS) -- --no-print-directory

test: deps build fuzz
	@scripts/test-all.sh $(BUILD)

demo: deps build
	@scripts/demo.sh $(BUILD)

bench: deps build
	@for b in bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && { echo "== $$b"; "$$b" $(BUILD) || exit 1; }; done; true

clean:
	rm -rf $(BUILD)
