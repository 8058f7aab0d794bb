# The front door: `make run ARGS='...'`, `make test`, `make bench`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
# Seconds each libFuzzer target runs: briefly in `make test`, longer in `make fuzz`.
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 600

.PHONY: deps build run test test-normal test-asan fuzz-smoke bench fuzz clean

deps:
	@tools/deps.sh test

# Configures and builds quietly; the log is shown only when something fails.
define build_tree
	@mkdir -p $(1)
	@cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2) >$(1)/configure.log 2>&1 || { cat $(1)/configure.log; exit 1; }
	@cmake --build $(1) -j$(JOBS) $(3) >$(1)/build.log 2>&1 || { cat $(1)/build.log; exit 1; }
endef

build: deps
	$(call build_tree,$(BUILD),,--target kr_main)

run: build
	@./$(BUILD)/kr $(ARGS)

test: deps test-normal test-asan fuzz-smoke

test-normal:
	$(call build_tree,$(BUILD),,)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan:
	$(call build_tree,$(ASAN_BUILD),-DKR_SANITIZE=ON,)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j$(JOBS)

# Every pkg/*/*_fuzz.cpp target, built with clang, ASan and UBSan, runs for
# $(1) seconds from its package's fuzz_seeds/ and the corpus it has grown
# before; a crash stops make and leaves the input beside the corpus.
define fuzz_run
	$(call build_tree,$(FUZZ_BUILD),-DKR_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++,--target kr_fuzz)
	@for src in pkg/*/*_fuzz.cpp; do [ -e "$$src" ] || continue; \
	  name=$$(basename "$$src" .cpp); corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p "$$corpus"; \
	  echo "fuzzing $$name for $(1)s"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ./$(FUZZ_BUILD)/$$name -max_total_time=$(1) -timeout=30 -rss_limit_mb=4096 \
	    -artifact_prefix=$(FUZZ_BUILD)/ -print_final_stats=1 "$$corpus" $$(dirname "$$src")/fuzz_seeds \
	    >$(FUZZ_BUILD)/$$name.log 2>&1 || { tail -50 $(FUZZ_BUILD)/$$name.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/$$name.log || true; \
	done
endef

fuzz-smoke:
	$(call fuzz_run,$(FUZZ_SMOKE_SECONDS))

fuzz: deps
	$(call fuzz_run,$(FUZZ_SECONDS))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-portable build-go-cache

# Each bench/*.sh builds its own input outside the repository, runs kr and
# the tool a user would use instead on it, and prints the ratios.
bench:
	@tools/deps.sh bench
	$(call build_tree,$(BUILD),,--target kr_main)
	@for b in bench/*.sh; do [ -e "$$b" ] || continue; echo "== $$b"; KR=$(CURDIR)/$(BUILD)/kr bash "$$b" || exit 1; done
