# tolvane: the two commands a newcomer needs are `make run` and `make test`.
# Both install what is missing on a Debian 12 machine first (as root), build,
# and then run the service or every test.

BUILD      ?= build
TSAN_BUILD ?= build-tsan
PLAIN_BUILD ?= build-plain
JOBS       ?= $(shell nproc)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# Debian packages the build and the tests need.
PACKAGES := g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev \
            libssl-dev libgtest-dev libgmock-dev libpq-dev postgresql-15 postgresql-common \
            libgoogle-perftools-dev libyaml-cpp-dev clang-format-19 clang-tidy-19 \
            prometheus-cpp-dev prometheus nodejs pgbouncer libhiredis-dev redis-server
BENCH_PACKAGES := wrk nginx golang-go postgresql-15 postgresql-client-15 curl python3
# The console's browser tests: Debian's Chromium (driven by playwright-core
# from package-lock.json) and fonts for the Chinese texts it shows.
BROWSER_PACKAGES := chromium fonts-noto-cjk

.PHONY: all deps node-deps bench-deps configure build test unit-test tsan-test plain-test run run-db bench soak fuzz clean format lint openapi

all: build

# Installs missing packages with apt-get when run as root; otherwise prints the
# exact command to run and stops.
deps:
	@./scripts/ensure-packages $(PACKAGES)

bench-deps:
	@./scripts/ensure-packages $(BENCH_PACKAGES)

# Chromium, Node.js with npm when missing, and the npm packages of
# package-lock.json (the console's browser tests, the API description's
# conversion and checks), installed with npm ci only when the lock changed.
node-deps:
	@./scripts/ensure-packages $(BROWSER_PACKAGES)
	@command -v npm >/dev/null 2>&1 || ./scripts/ensure-packages nodejs npm
	@if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	    npm ci --no-audit --no-fund --loglevel=error >/dev/null; fi

# docs/openapi.json, which the binary compiles in, from docs/openapi.yaml.
openapi: node-deps
	@node tests/openapi/openapi.mjs build

configure: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every test: the unit and black-box tests and the console's browser tests,
# with a throwaway PostgreSQL server for the database tests, then the
# concurrency tests again under
# ThreadSanitizer, then the unit tests of a build without the speed-ups, so the
# plain code behind each switch stays correct.
test: build node-deps
	@./scripts/with-postgres ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory tsan-test
	@$(MAKE) --no-print-directory plain-test

tsan-test: deps
	@cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	    -DTOLVANE_SANITIZE=thread -DTOLVANE_ONLY_UNIT=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --output-on-failure -j $(JOBS) -R Concurrency --timeout 300

plain-test: deps
	@cmake -S . -B $(PLAIN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_ONLY_UNIT=ON \
	    -DTOLVANE_SPEEDUPS_OFF=answer_pacing,cpu_steering,tcp_inq_read,packed_records >/dev/null
	@cmake --build $(PLAIN_BUILD) -j $(JOBS)
	@ctest --test-dir $(PLAIN_BUILD) --output-on-failure -j $(JOBS) --timeout 300

# Starts the service in memory mode on :8080 (override with TOLVANE_ADDR).
run: build
	@exec ./$(BUILD)/tolvane

# Starts the service in database mode on a local PostgreSQL 15 whose data
# stays in /var/tmp/tolvane-pg (TOLVANE_RUN_DB_DIR) for the next run; Ctrl-C
# stops both. See scripts/run-db.
run-db: build
	@./scripts/run-db ./$(BUILD)/tolvane

# Side-by-side webhook benchmarks: nginx (HTTP ceiling), a Go baseline, the
# service in memory and database mode, pgbench (database ceiling).
# BENCH_QUICK=1: 2-s smoke run; BENCH_DURATION, BENCH_RUNS override.
bench: build bench-deps
	@./bench/run.sh ./$(BUILD)/tolvane

# Memory soak of the in-memory mode (the store-level driver, then the real
# service under wrk with small caps), then the fault runs: load held in both
# modes, the database lost and back under load, kill -9 under load, a slowed
# database at twice its rate, and the hostile clients (bench/hostile.py), each against a fresh service whose
# resident memory before and after must stay within the case's bound. Each is
# bounded in time.
soak: build bench-deps
	@./$(BUILD)/soak_driver --messages=10000000 --every=1000000 --seconds=300
	@./bench/soak.sh ./$(BUILD)/tolvane
	@./bench/faults.sh ./$(BUILD)/tolvane

# Fuzzes the request path, the JSON decoder and the webhook signature check with
# libFuzzer (clang, ASan + UBSan) for FUZZ_SECONDS (default 60) each; fails on a crash.
fuzz: deps
	@./scripts/fuzz

# Formatting (clang-format 19, .clang-format) of every C++ file, then the
# clang-tidy 19 checks of .clang-tidy over the sources that are not tests.
lint: configure
	@./scripts/lint $(BUILD) $(JOBS)

# Rewrites every C++ file as clang-format 19 formats it.
format: deps
	@find cmd internal tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 | \
	    xargs -0 clang-format-19 -i

clean:
	@rm -rf $(BUILD) $(TSAN_BUILD) build-fuzz
