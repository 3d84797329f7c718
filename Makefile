# The two commands of the README: `make run` and `make test`.
BUILD_RELEASE ?= build/release
BUILD_TEST    ?= build/test
JOBS          ?= $(shell nproc)
# Arguments handed to brindle by `make run`, e.g. make run ARGS="debug".
ARGS          ?=

.PHONY: all setup build run test test-build bench fuzz tsan clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD_RELEASE)/build.ninja: | setup
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_TESTS=OFF

build: setup $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: build
	$(BUILD_RELEASE)/bin/brindle $(ARGS)

$(BUILD_TEST)/build.ninja: | setup
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLE_SANITIZE=address,undefined

test-build: setup $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)

test: test-build
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_TESTS=OFF -DBRINDLE_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# libFuzzer targets (clang, ASan+UBSan), each run for FUZZ_SECONDS;
# e.g. make fuzz FUZZ_SECONDS=600 FUZZ_TARGETS="config_file".
FUZZ_SECONDS  ?= 60
FUZZ_TARGETS  ?=
fuzz: setup
	@bash scripts/setup.sh clang-16 libclang-rt-16-dev
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS) --target fuzz
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The concurrency-heavy tests under ThreadSanitizer.
tsan: setup
	cmake --preset tsan
	cmake --build build/tsan -j $(JOBS)
	ctest --preset tsan

clean:
	rm -rf build
