# Front door of the project: every target a developer or CI needs.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= 2
BUILD_TYPE ?= RelWithDebInfo

DEB_PACKAGES := g++ cmake make pkg-config git googletest libgtest-dev libgmock-dev libbenchmark-dev \
	libasio-dev libtomlplusplus-dev libcli11-dev libhowardhinnant-date-dev libfmt-dev \
	libprotobuf-dev protobuf-compiler mosquitto mosquitto-clients libmosquitto-dev libssl-dev openssl \
	prometheus-cpp-dev prometheus python3-yaml chromium help2man dpkg-dev man-db

.PHONY: deps install-packages configure build run test package bench bench-load fuzz test-asan test-tsan clean

# Only `make fuzz` needs these.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev

deps:
	@$(MAKE) install-packages PACKAGES="$(DEB_PACKAGES)"

# One dpkg-query for the whole list: `make run` on a ready machine must start at once.
install-packages:
	@installed=" $$(dpkg-query -W -f='$${Package}:$${Status}\n' $(PACKAGES) 2>/dev/null | sed -n 's/:install ok installed$$//p' | tr '\n' ' ')"; \
	missing=$$(for p in $(PACKAGES); do [[ "$$installed" == *" $$p "* ]] || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		sudo=; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
		$$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

# Once per build folder: afterwards the build re-runs CMake by itself when a CMakeLists.txt
# changes, and the version stamp follows the revision without a configure.
configure:
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# Only the executable: a run needs neither the tests nor the benchmarks.
run: deps configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target redodod
	@scripts/run-with-broker.sh $(BUILD_DIR)/redodod examples/plant.toml --stats 5s

test: deps build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

# A Debian package of the executables with their manual pages, the examples and the README,
# in build/package/. Its dependencies are the shared libraries the executables link.
package: deps build
	@cd $(BUILD_DIR) && cpack -G DEB -B package >/dev/null && ls package/*.deb

bench: deps build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The whole program against a real broker, at the shapes the project promises to carry.
LOAD := $(BUILD_DIR)/bench/load
bench-load: build
	@$(LOAD) --nodes 10000 --devices 10 --metrics 10 --interval 5s --duration 60 --warmup 5
	@$(LOAD) --nodes 18000 --devices 10 --metrics 10 --interval 9s --duration 60 --warmup 5
	@$(LOAD) --nodes 45000 --devices 10 --metrics 10 --interval 30s --duration 60 --warmup 5 --shards 3
	@$(LOAD) --nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5
	@$(LOAD) --nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5 --baseline
	@$(LOAD) --nodes 100 --devices 10 --metrics 20 --interval 10ms --duration 30 --warmup 5
	@$(LOAD) --nodes 100 --devices 10 --metrics 20 --interval 10ms --duration 30 --warmup 5 --baseline
	@$(LOAD) --nodes 1 --devices 2000 --metrics 10 --interval 100ms --duration 30 --warmup 5
	@$(LOAD) --nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5 --tls
	@$(LOAD) --nodes 10000 --devices 10 --metrics 10 --interval 5s --duration 60 --warmup 5 --tls

# Every fuzz target for FUZZ_SECONDS each, starting from its seed corpus (clang 16 + libFuzzer).
FUZZ_SECONDS ?= 60
FUZZ_DIR := $(BUILD_DIR)-fuzz
fuzz: deps
	@$(MAKE) install-packages PACKAGES="$(FUZZ_PACKAGES)"
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DREDODOD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j$(JOBS)
	@for f in $(FUZZ_DIR)/fuzz/fuzz_*; do \
		name=$${f##*/fuzz_}; work=$(FUZZ_DIR)/corpus/$$name; mkdir -p $$work; \
		echo "== $$name"; \
		$$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_DIR)/ $$work tests/fuzz/corpus/$$name > $(FUZZ_DIR)/$$name.log 2>&1; status=$$?; \
		grep -E "^(stat::|#[0-9]+[[:space:]]+DONE|==|SUMMARY)" $(FUZZ_DIR)/$$name.log; \
		[ $$status -eq 0 ] || { echo "fuzz_$$name failed (status $$status): see $(FUZZ_DIR)/$$name.log"; exit 1; }; \
	done

# The whole suite under sanitizers, in build folders of their own, built for their findings
# (-O1, line tables only) rather than for speed: CI builds them after the plain suite.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREDODOD_BUILD_FLAGS="-O1 -g1" -DREDODOD_BENCHMARKS=OFF
test-asan: deps
	@cmake -S . -B $(BUILD_DIR)-asan $(SANITIZE_FLAGS) -DREDODOD_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD_DIR)-asan -j$(JOBS)
	@cd $(BUILD_DIR)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS)

test-tsan: deps
	@cmake -S . -B $(BUILD_DIR)-tsan $(SANITIZE_FLAGS) -DREDODOD_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD_DIR)-tsan -j$(JOBS)
	@cd $(BUILD_DIR)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j$(JOBS)

clean:
	@rm -rf $(BUILD_DIR)
