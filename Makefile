# The two commands of the README: `make run` and `make test`.
BUILD_RELEASE ?= build/release
BUILD_TEST    ?= build/test
JOBS          ?= $(shell nproc)
# Arguments handed to brindle by `make run`, e.g. make run ARGS="debug".
ARGS          ?=

.PHONY: all setup setup-test build run test test-build bench bench-go fuzz tsan package clean

all: build

# What building and running need; the tests' components come with setup-test.
setup:
	@bash scripts/setup.sh --build

setup-test:
	@bash scripts/setup.sh --test

$(BUILD_RELEASE)/build.ninja: | setup
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_TESTS=OFF

build: setup $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: build
	$(BUILD_RELEASE)/bin/brindle $(ARGS)

$(BUILD_TEST)/build.ninja: | setup-test
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLE_SANITIZE=address,undefined

test-build: setup-test $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)

# `make test` (and so CI): every test under ASan+UBSan, then each fuzz target for
# TEST_FUZZ_SECONDS (all at once), then the tests under ThreadSanitizer.
# TEST_FUZZ_SECONDS=0 skips the fuzz stage, TEST_TSAN=off the ThreadSanitizer one.
TEST_FUZZ_SECONDS ?= 30
TEST_TSAN         ?= on

test: test-build
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS)
ifneq ($(TEST_FUZZ_SECONDS),0)
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) FUZZ_TARGETS=
endif
ifneq ($(TEST_TSAN),off)
	$(MAKE) --no-print-directory tsan
endif

bench: setup-test
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_TESTS=OFF -DBRINDLE_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# A reference hub in the common Go form (goroutines, a channel of 256 per
# connection) for the load tool: smartviewer_load --brindle build/bench/bin/gohub.
bench-go: setup
	@bash scripts/setup.sh --build golang-go golang-github-gorilla-websocket-dev
	mkdir -p build/bench/bin
	GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$(CURDIR)/build/gocache go build -o build/bench/bin/gohub ./bench/gohub

# libFuzzer targets (clang, ASan+UBSan), each run for FUZZ_SECONDS, FUZZ_JOBS at once;
# e.g. make fuzz FUZZ_SECONDS=600 FUZZ_JOBS=4 FUZZ_TARGETS="config_file".
FUZZ_SECONDS  ?= 60
FUZZ_JOBS     ?= 1
FUZZ_TARGETS  ?=
fuzz: setup-test
	@bash scripts/setup.sh --test clang-16 libclang-rt-16-dev
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS) --target fuzz
	FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The concurrency-heavy tests (CTest label "concurrency") under ThreadSanitizer;
# TSAN_ALL=1 builds and runs every test but the browser ones.
TSAN_ALL      ?=
tsan: setup-test
	cmake --preset tsan
ifeq ($(TSAN_ALL),1)
	cmake --build build/tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
else
	cmake --build build/tsan -j $(JOBS) --target concurrency_tests
	ctest --preset tsan -j $(JOBS) -L concurrency
endif

# A Debian package of the release build in build/package (see packaging/).
package: build
	@bash scripts/setup.sh --build dpkg-dev
	cpack --config $(BUILD_RELEASE)/CPackConfig.cmake -B build/package

clean:
	rm -rf build
