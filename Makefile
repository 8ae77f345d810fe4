# `make run` builds and starts the service on the simulated platform; `make test` builds and
# runs every test. Both install missing Debian packages first.
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on services, devices and timers: run twice as many as there
# are cores, at most eight more.
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 8 ? 2 * n : n + 8 )))
HOST ?= 127.0.0.1
PORT ?= 4310

.PHONY: deps build run test build-sanitize test-sanitize fuzz bench clean

deps:
	scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	scripts/run-service --bind $(HOST) --port $(PORT)

# The suite's smoke runs of the benchmarks need the benchmarks' tools too.
test: build
	scripts/install-deps --bench
	ctest --preset default -j $(TEST_JOBS)

build-sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)

test-sanitize: build-sanitize
	ctest --preset sanitize -j $(TEST_JOBS) -LE browser

# libFuzzer targets of the sanitize build (linked by every sanitize build); FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: build-sanitize
	cmake --build --preset sanitize -j $(JOBS) --target fuzzers
	scripts/run-fuzzers $(FUZZ_SECONDS)

bench: build
	scripts/install-deps --bench
	bench/http/run
	bench/encoder/run
	bench/inventory/run
	bench/stream/run
	build/default/bench/kelmora-bench-device-input
	build/default/bench/kelmora-bench-native-input
	build/default/bench/transport/kelmora-bench-access-unit
	build/default/bench/transport/kelmora-bench-rtp-fanout
	bench/accessibility/run
	bench/inspector/run
	bench/devtools/run
	bench/camera/run
	bench/cli/run
	bench/performance/run
	build/default/bench/kelmora-bench-performance

clean:
	rm -rf build
