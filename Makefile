# make run   installs the dependencies, builds and starts the server on its SQLite default
# make test  installs the dependencies, builds and runs every test
# make web   rebuilds the web application into src/kavrin/webui/dist (needs Node.js 20 and npm)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-sanitize clean format web bench-web

all: build

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/kavrin/cmd/kavrin serve

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The base library's tests under the address and undefined-behaviour sanitizers.
test-sanitize: deps
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DKAVRIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS) --target base_test base_net_test
	$(BUILD)-sanitize/src/base/base_test
	$(BUILD)-sanitize/src/base/net/base_net_test

web:
	cd web && npm ci --no-audit --no-fund && npm run build

# The web application's size and how soon the set-up form is usable in headless Chromium.
bench-web: build
	cd web && KAVRIN_BIN=$(CURDIR)/$(BUILD)/src/kavrin/cmd/kavrin node bench/setup-ready.mjs

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize

format:
	find src bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i
