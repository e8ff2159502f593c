# Front door of the project: every target a developer or CI needs.
SHELL := /bin/bash
BUILD_DIR ?= build
JOBS ?= 2
BUILD_TYPE ?= RelWithDebInfo

DEB_PACKAGES := g++ cmake make pkg-config git googletest libgtest-dev libgmock-dev libbenchmark-dev \
	libasio-dev libtomlplusplus-dev libcli11-dev libhowardhinnant-date-dev libfmt-dev \
	libprotobuf-dev protobuf-compiler mosquitto mosquitto-clients libmosquitto-dev

.PHONY: deps configure build run test bench bench-load clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		sudo=; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
		$$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: deps build
	@scripts/run-with-broker.sh $(BUILD_DIR)/redodod examples/plant.toml

test: deps build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

bench: deps build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The whole program against a real broker, at the shapes the project promises to carry.
LOAD := $(BUILD_DIR)/bench/load
bench-load: build
	@$(LOAD) --nodes 10000 --devices 10 --metrics 10 --interval 5s --duration 60 --warmup 5
	@$(LOAD) --nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5
	@$(LOAD) --nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5 --baseline
	@$(LOAD) --nodes 100 --devices 10 --metrics 20 --interval 10ms --duration 30 --warmup 5
	@$(LOAD) --nodes 100 --devices 10 --metrics 20 --interval 10ms --duration 30 --warmup 5 --baseline
	@$(LOAD) --nodes 1 --devices 2000 --metrics 10 --interval 100ms --duration 30 --warmup 5

clean:
	@rm -rf $(BUILD_DIR)
