# Orvel Vesk — the two entry points are `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD := build/default
ASAN := build/asan
TSAN := build/tsan
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600

.PHONY: all deps build build-asan build-tsan run test test-unit test-asan test-tsan test-e2e bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build $(ASAN) -j$(JOBS)

# Components with threads of their own run again under ThreadSanitizer: every test labelled
# tsan (the tsan_tests target); the tsan_tests_built check fails when one was not built.
build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build $(TSAN) -j$(JOBS) --target tsan_tests

# Starts the agent on its defaults; without a display it runs without the tray icon.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(BUILD)/vesk --no-tray; else exec $(BUILD)/vesk; fi

test: build build-asan
	@$(MAKE) --no-print-directory test-asan test-tsan test-unit test-e2e

test-unit:
	@cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan:
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest $(CTEST_FLAGS) -LE no-asan

test-tsan: build-tsan
	@cd $(TSAN) && ctest $(CTEST_FLAGS) -L tsan

test-e2e:
	@if [ -f tests/e2e/package.json ]; then \
	  cd tests/e2e && VESK_BIN=$(CURDIR)/$(BUILD)/vesk VESK_ASAN_BIN=$(CURDIR)/$(ASAN)/vesk node --test --test-concurrency=4 ; fi

bench: build
	@bench/run.sh

clean:
	rm -rf build
