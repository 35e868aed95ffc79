# make run   installs the dependencies, builds and starts the server on its SQLite default
# make test  installs the dependencies, builds and runs every test
# make lint  checks clang-format layout and the naming rule of CONTRIBUTING.md
# make web   rebuilds the web application into src/kavrin/api/webui/dist (needs Node.js 20 and npm)
# make fuzz  fuzzes every parser of outside bytes with AFL++ for FUZZ_SECONDS each (FUZZ_TARGETS
#            picks some by name, FUZZ_PARALLEL how many run at once); make fuzz-cmin folds the
#            findings into fuzz/corpus; make fuzz-replay replays that corpus under the sanitizers
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
FUZZ_PARALLEL ?= 3
# AFL++'s GCC plugin compiler, or its classic one where the plugin does not load into this GCC.
FUZZ_CXX ?= $(shell echo 'int main() {}' | afl-g++-fast -x c++ - -o /dev/null >/dev/null 2>&1 \
  && echo afl-g++-fast || echo afl-g++)
# The sanitizers cost the classic compiler's fork-per-input runs too much; the saved corpus is
# replayed under them either way (fuzz-replay).
FUZZ_SANITIZE ?= $(if $(filter afl-g++-fast,$(FUZZ_CXX)),ON,OFF)

.PHONY: all deps build run test test-sanitize fuzz fuzz-cmin fuzz-replay clean format lint web \
  web-packages bench-web bench-quick

all: build

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target all kavrin_benchmarks

run: build
	$(BUILD)/src/kavrin/app/cmd/kavrin serve

# The tests share the processors (cmake/package.cmake): a test that computes takes one of the
# "cpu" slots, one and a half a processor (many of them wait on short timers too); a test that
# mostly waits takes one of the "waits" slots instead, one a processor and two more, so that those
# run side by side beside the ones that compute.
TEST_CPUS = $(shell echo $$(( $(JOBS) + $(JOBS) / 2 )))
TEST_WAITS = $(shell echo $$(( $(JOBS) + 2 )))
TEST_JOBS = $(shell echo $$(( $(TEST_CPUS) + $(TEST_WAITS) )))
# The end-to-end suites (CTest labels e2e and browser: a whole `kavrin serve` with its workers, a
# node, a browser) run after all the others, in a stage of their own: their farms encode at the
# lowest priority, as a household's do, and a unit test that computes beside them outruns those
# encodes for as long as it runs. Among themselves a test that encodes takes one processor
# ("cpu"), and a few that mostly wait on the farm's clocks go beside them.
E2E_CPUS = $(JOBS)
E2E_WAITS = $(shell echo $$(( $(JOBS) + 2 )))
E2E_JOBS = $(shell echo $$(( $(E2E_CPUS) + $(E2E_WAITS) )))

# Work that only fills the processor time others leave: the idle scheduling class where the
# system has it, below even the farm's own background encodes (which run at nice 19 and which
# the tests wait for), else the lowest priority.
IDLE = $(shell chrt --idle 0 true >/dev/null 2>&1 && echo chrt --idle 0 || echo nice -n 19)

# The benchmark programs are built in the idle class while the tests run, in the processor time
# the tests leave; the run fails when they do not build. Then every benchmark case runs once, in
# a stage of its own (CTest label bench: each program with --quick, a smoke run of seconds that
# fails on an error, cmake/package.cmake), on the processors the tests have left.
test: deps web-packages $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%s}],"waits":[{"id":"0","slots":%s}]}]}\n' \
	  $(TEST_CPUS) $(TEST_WAITS) > $(BUILD)/test-resources.json
	printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%s}],"waits":[{"id":"0","slots":%s}]}]}\n' \
	  $(E2E_CPUS) $(E2E_WAITS) > $(BUILD)/e2e-resources.json
	$(IDLE) cmake --build $(BUILD) -j $(JOBS) --target kavrin_benchmarks \
	  > $(BUILD)/benchmarks-build.log 2>&1 & benchmarks=$$!; \
	cd $(BUILD) && { ctest --output-on-failure -j $(TEST_JOBS) -LE '^(e2e|browser|bench)$$' \
	  --resource-spec-file test-resources.json $(CTEST_FLAGS) \
	  || { python3 $(CURDIR)/scripts/test-failures . | tail -c 60000; tested=1; }; }; \
	echo "make test: the end-to-end suites" >&2; \
	ctest --output-on-failure -j $(E2E_JOBS) -L '^(e2e|browser)$$' \
	  --resource-spec-file e2e-resources.json $(CTEST_FLAGS) \
	  || { python3 $(CURDIR)/scripts/test-failures . | tail -c 60000; tested=1; }; \
	wait $$benchmarks || { tail -c 20000 benchmarks-build.log; echo "the benchmarks do not build" >&2; exit 1; }; \
	echo "make test: every benchmark once (--quick)" >&2; \
	ctest --output-on-failure -j $(TEST_JOBS) -L '^bench$$' \
	  --resource-spec-file test-resources.json $(CTEST_FLAGS) \
	  || { python3 $(CURDIR)/scripts/test-failures . | tail -c 60000; tested=1; }; \
	exit $${tested:-0}

# The base library's tests under the address and undefined-behaviour sanitizers.
test-sanitize: deps
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DKAVRIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS) --target base_test base_net_test
	$(BUILD)-sanitize/src/base/base_test
	$(BUILD)-sanitize/src/base/net/base_net_test

web:
	cd web && npm ci --no-audit --no-fund && npm run build

# The npm packages the browser suites drive Chromium with (a fresh clone has none: without them
# the suites would only say so and skip).
web-packages:
	[ -d web/node_modules/playwright-core ] || { cd web && npm ci --no-audit --no-fund; }

# The web application's size and how soon the set-up form is usable in headless Chromium; Home,
# search and the films grid on a 15,000-title catalogue.
bench-web: build
	cd web && KAVRIN_BIN=$(CURDIR)/$(BUILD)/src/kavrin/app/cmd/kavrin node bench/setup-ready.mjs
	cd web && KAVRIN_BIN=$(CURDIR)/$(BUILD)/src/kavrin/app/cmd/kavrin node bench/household-speed.mjs
# Every benchmark program once with --quick, one after another; fails when a measurement fails.
bench-quick: build
	bash bench/run_quick.sh $(BUILD)

$(BUILD)-fuzz/build.ninja:
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DKAVRIN_FUZZ_ENGINE=afl -DKAVRIN_SANITIZE=$(FUZZ_SANITIZE) $(CMAKE_FLAGS)

fuzz: deps $(BUILD)-fuzz/build.ninja
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target kavrin_fuzz
	FUZZ_PARALLEL=$(FUZZ_PARALLEL) bash fuzz/run fuzz $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-cmin: $(BUILD)-fuzz/build.ninja
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target kavrin_fuzz
	bash fuzz/run cmin $(BUILD)-fuzz $(FUZZ_TARGETS)

# The saved corpus through a plain build of the same entry points, under the sanitizers.
fuzz-replay: deps
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DKAVRIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS) --target kavrin_fuzz
	cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS) -L fuzz

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz

format:
	git ls-files 'src/*.h' 'src/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp' | xargs clang-format -i
	if [ -d web/node_modules ]; then cd web && npm run format; fi

# The house conventions tools can check: clang-format layout and the naming rule (CONTRIBUTING.md).
lint: deps
	bash scripts/lint
