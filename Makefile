# Thin wrapper around CMake; see README.md.
BUILD_DIR ?= build
SAN_DIR   ?= build-san
JOBS      ?= $(shell nproc)
PREFIX    ?= /usr/local

FUZZ_DIR  ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test test-fast test-unit bench soak stress soak-valgrind fuzz format install clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds only the server: the tests and benchmarks are left for make test and make bench.
run: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zelk-broker-server
	exec $(BUILD_DIR)/zelk-broker-server

# The plain tests, then the same tests built with ASan and UBSan.
test: build
	@scripts/install-deps --test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=ON -DZELK_BENCH=OFF
	cmake --build $(SAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

test-fast: build
	@scripts/install-deps --test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The in-process tests alone (tests/unit/): builds their binary only, not the server.
test-unit: deps $(BUILD_DIR)/CMakeCache.txt
	@scripts/install-deps --test
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zelk_unit_tests
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

# nginx-light is installed here only: bench/run measures ping against it.
bench: build
	@scripts/install-deps --bench
	bench/run

# A long mixed load with every answer checked, plus resource checks (see soak/run).
# SOAK_REQUESTS=N to change the count, SOAK_QUICK=1 for a short development run.
soak: deps
	soak/run

# The stress run of the HTTPS client (not part of make test): a million broker calls against the
# mock (random 0-50 ms delays, cut heads and bodies, clients hanging up at random moments),
# bounded by STRESS_SECONDS; every answer checked, descriptors, threads and the mock's open
# answers back to their baseline at the end.
STRESS_REQUESTS ?= 1000000
STRESS_SECONDS  ?= 1800
stress: deps
	SOAK_REQUESTS=$(STRESS_REQUESTS) SOAK_MAX_SECONDS=$(STRESS_SECONDS) soak/run

# A short mixed run with the server under valgrind memcheck.
soak-valgrind: deps
	SOAK_VALGRIND=1 soak/run

# Every libFuzzer target for FUZZ_SECONDS each (clang 14, its own build directory).
fuzz: deps
	JOBS=$(JOBS) FUZZ_BUILD_DIR=$(FUZZ_DIR) scripts/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(FUZZ_DIR)
