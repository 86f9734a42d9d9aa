# A thin front over CMake and Ninja. `make test` and `make demo` install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
PREFIX     ?= /usr/local
QS_WERROR  ?= OFF
CMAKE      ?= cmake
CONFIGURE   = $(CMAKE) -S . -G Ninja -DQS_WERROR=$(QS_WERROR) -Wno-dev

.PHONY: all build deps test demo asan-test fuzz bench install package format format-check clean

all: build

deps:
	@scripts/install-deps.sh

# `make`, `make demo` and `make install` build the binary (and what install needs) only; the
# test binaries are built by `make test`.
build: deps
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@$(CMAKE) --build $(BUILD) --target quillsafe

test: build
	@$(CMAKE) --build $(BUILD)
	@ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc) --timeout 120

demo: build
	@scripts/demo.sh $(BUILD)/quillsafe

asan-test: deps
	@$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=ON >/dev/null
	@$(CMAKE) --build $(ASAN_BUILD)
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $$(nproc) --timeout 300

# The libFuzzer harnesses (clang), each run for a short fixed number of inputs over its corpus.
fuzz:
	@scripts/install-deps.sh --fuzz
	@$(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQS_BUILD_TESTS=OFF -DQS_BUILD_FUZZ=ON >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) --target qs_fuzz_harnesses
	@ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure --timeout 300

bench: deps
	@$(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_TESTS=OFF \
	  -DQS_BUILD_BENCH=ON >/dev/null
	@$(CMAKE) --build $(BENCH_BUILD)
	@for b in $(BENCH_BUILD)/bench/qs_bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@scripts/bench-commands.sh $(BENCH_BUILD)/quillsafe
	@scripts/bench-completion.sh $(BENCH_BUILD)/quillsafe
	@scripts/bench-scan.sh $(BENCH_BUILD)/bench/qs_scan_tree

install: build
	@$(CMAKE) --build $(BUILD) --target qs_docs
	@$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# A .deb under $(BUILD)/package, checked by unpacking it and running what it holds.
package: build
	@$(CMAKE) --build $(BUILD) --target qs_docs
	@cd $(BUILD) && cpack -G DEB -B package >/dev/null
	@scripts/check-package.sh $(BUILD)/package/quillsafe_*.deb

format:
	@find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

format-check:
	@find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run -Werror

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
