# The front door: `make run ARGS='...'`, `make install`, `make test`, `make bench`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# The tree that `make build`, `run`, `install` and `test` share.
BUILD ?= build
ASAN_BUILD := build-asan
PORTABLE_BUILD := build-portable
FUZZ_BUILD := build-fuzz
PREFIX ?= /usr/local
DESTDIR ?=
# Seconds each libFuzzer target runs: briefly in `make test`, longer in `make fuzz`.
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 600
SYSTEM := $(shell uname -s)
MACHINE := $(shell uname -m)
# LeakSanitizer runs beside ASan where it can: not on Apple's arm64, where
# asking for it stops every process.
ifeq ($(SYSTEM)-$(MACHINE),Darwin-arm64)
DETECT_LEAKS := 0
LEAKS_NOTE := echo "test-asan: leak detection is off: AddressSanitizer on Apple arm64 has none"
else
DETECT_LEAKS := 1
LEAKS_NOTE := true
endif
comma := ,
# The fuzz targets need a clang with libFuzzer: Debian's clang, or on macOS
# Homebrew's llvm (Apple's clang has none); without one the step says so
# and is skipped.
ifeq ($(SYSTEM),Darwin)
LLVM_PREFIX := $(shell brew --prefix llvm 2>/dev/null)
FUZZ_CXX ?= $(if $(LLVM_PREFIX),$(wildcard $(LLVM_PREFIX)/bin/clang++))
# Homebrew's clang with its own libc++, as its formula asks.
FUZZ_LDFLAGS := $(if $(FUZZ_CXX),-L$(LLVM_PREFIX)/lib/c++ -Wl$(comma)-rpath$(comma)$(LLVM_PREFIX)/lib/c++)
FUZZ_MISSING := Apple's clang has no libFuzzer and Homebrew's llvm is not installed (brew install llvm, or tools/deps.sh)
else
FUZZ_CXX ?= clang++
FUZZ_LDFLAGS :=
endif

.PHONY: deps deps-build build run install uninstall test test-normal test-asan test-portable \
        fuzz-smoke bench fuzz clean

deps-build:
	@tools/deps.sh build

deps:
	@tools/deps.sh test

# Configures the tree $(1) with the settings $(2) and builds $(3) (all by
# default), quietly: the log is shown only when something fails.
define build_tree
	@mkdir -p $(1)
	@cmake -S . -B $(1) $(2) >$(1)/configure.log 2>&1 || { cat $(1)/configure.log; exit 1; }
	@cmake --build $(1) -j$(JOBS) $(3) >$(1)/build.log 2>&1 || { cat $(1)/build.log; exit 1; }
endef

# Builds kr and its completion scripts in $(BUILD). A new tree is configured
# for users: no tests, no -Werror. A tree that exists keeps its settings, so
# that `make run` after `make test` rebuilds nothing but kr.
define user_tree
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then mkdir -p $(BUILD) && \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=OFF \
	    >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }; fi
	@cmake --build $(BUILD) -j$(JOBS) --target kr_main kr_completions >$(BUILD)/build.log 2>&1 || \
	  { cat $(BUILD)/build.log; exit 1; }
endef

build: deps-build
	$(user_tree)

run: build
	@./$(BUILD)/kr $(ARGS)

# A stripped kr in $(DESTDIR)$(PREFIX)/bin and the completion scripts where
# bash-completion, zsh and fish look under the prefix. The paths written,
# DESTDIR included, go to $(BUILD)/installed-files.txt for `make uninstall`.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	@sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt >$(BUILD)/installed-files.txt

# Removes exactly the files the last `make install` from $(BUILD) wrote.
uninstall:
	@list=$(BUILD)/installed-files.txt; \
	if [ ! -f "$$list" ]; then echo "nothing to uninstall: no $$list"; exit 1; fi; \
	while IFS= read -r file || [ -n "$$file" ]; do \
	  if [ -e "$$file" ] || [ -L "$$file" ]; then rm -f -- "$$file" && echo "-- Removed: $$file"; fi; \
	done <"$$list"; \
	rm -f "$$list"

# Every test on three builds: the development build, ASan+UBSan, and the
# portable build (Release: the optimiser's warnings show there), then the
# fuzz targets briefly. Warnings are errors in all of them.
test: deps test-normal test-asan test-portable fuzz-smoke

test-normal:
	$(call build_tree,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=ON -DKR_WERROR=ON,)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan:
	$(call build_tree,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=ON -DKR_WERROR=ON -DKR_SANITIZE=ON,)
	@$(LEAKS_NOTE)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=$(DETECT_LEAKS):abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j$(JOBS)

test-portable:
	$(call build_tree,$(PORTABLE_BUILD),-DCMAKE_BUILD_TYPE=Release -DKR_BUILD_TESTS=ON -DKR_WERROR=ON -DKR_PORTABLE=ON,)
	cd $(PORTABLE_BUILD) && ctest --output-on-failure -j$(JOBS)

# Every pkg/*/*_fuzz.cpp target, built with clang, ASan and UBSan, runs for
# $(1) seconds from its package's fuzz_seeds/ and the corpus it has grown
# before; a crash stops make and leaves the input beside the corpus.
ifeq ($(FUZZ_CXX),)
define fuzz_run
	@echo "fuzzing skipped: $(FUZZ_MISSING)"
endef
else
define fuzz_run
	$(call build_tree,$(FUZZ_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=OFF -DKR_WERROR=ON -DKR_FUZZ=ON -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) "-DCMAKE_EXE_LINKER_FLAGS=$(FUZZ_LDFLAGS)",--target kr_fuzz)
	@for src in pkg/*/*_fuzz.cpp; do [ -e "$$src" ] || continue; \
	  name=$$(basename "$$src" .cpp); corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p "$$corpus"; \
	  echo "fuzzing $$name for $(1)s"; \
	  ASAN_OPTIONS=detect_leaks=$(DETECT_LEAKS) UBSAN_OPTIONS=print_stacktrace=1 \
	  ./$(FUZZ_BUILD)/$$name -max_total_time=$(1) -timeout=30 -rss_limit_mb=4096 \
	    -artifact_prefix=$(FUZZ_BUILD)/ -print_final_stats=1 "$$corpus" $$(dirname "$$src")/fuzz_seeds \
	    >$(FUZZ_BUILD)/$$name.log 2>&1 || { tail -n 50 $(FUZZ_BUILD)/$$name.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/$$name.log || true; \
	done
endef
endif

fuzz-smoke:
	$(call fuzz_run,$(FUZZ_SMOKE_SECONDS))

fuzz: deps
	$(call fuzz_run,$(FUZZ_SECONDS))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PORTABLE_BUILD) $(FUZZ_BUILD) build-bench-portable build-go-cache

# Each bench/*.sh builds its own input outside the repository, runs kr and
# the tool a user would use instead on it, and prints each ratio next to the
# goal it must meet. All of them run; a missed goal or a failure in any
# makes the status non-zero. Not part of `make test`: timings on a busy
# machine are too noisy to fail a test run on.
bench:
	@tools/deps.sh bench
	$(user_tree)
	@failed=""; \
	for b in bench/*.sh; do [ -e "$$b" ] || continue; echo "== $$b"; \
	  KR="$(CURDIR)/$(BUILD)/kr" bash "$$b" || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "make bench: a goal was missed or a benchmark failed:$$failed" >&2; exit 1; fi
