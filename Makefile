# The front door: `make run ARGS='...'`, `make test`, `make bench`.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
ASAN_BUILD := build-asan

.PHONY: deps build run test test-normal test-asan bench fuzz clean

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

test: deps test-normal test-asan

test-normal:
	$(call build_tree,$(BUILD),,)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan:
	$(call build_tree,$(ASAN_BUILD),-DKR_SANITIZE=ON,)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-go-cache

# Each bench/*.sh builds its own input outside the repository, runs kr and
# the tool a user would use instead on it, and prints the ratios.
bench:
	@tools/deps.sh bench
	$(call build_tree,$(BUILD),,--target kr_main)
	@for b in bench/*.sh; do [ -e "$$b" ] || continue; echo "== $$b"; KR=$(CURDIR)/$(BUILD)/kr bash "$$b" || exit 1; done
