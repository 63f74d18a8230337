# Quick start on Debian 12 (see README.md):
#   ./scripts/install-deps   the Debian packages the build and the tests need (as root, or via sudo)
#   make run                 builds the extension and runs it against the local Lambda platform emulator
#   make test                builds and runs every test
# Each target builds only what it needs: `run` the extension, `test` the extension and the tests,
# `bench` the benchmarks.
BUILD_DIR ?= build
SAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure extension build test run asan tsan format format-check bench release layer clean

deps:
	@./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

extension: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ovra-lambda-extension

# The extension and every test (the benchmarks are left out of the default build).
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: extension
	python3 tools/emulator/demo.py --binary $(BUILD_DIR)/ovra-lambda-extension

asan: deps
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=address,undefined -DOVRA_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=thread -DOVRA_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -LE e2e

# Micro-benchmarks, then what the release executable costs a function, measured against the
# emulator (tools/emulator/measure.py prints "name value unit" lines), then how long endpoints
# that hang, answer slowly or throttle can hold it up (tools/emulator/measure_bounds.py).
bench: configure release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ovra-bench
	$(BUILD_DIR)/bench/ovra-bench
	python3 tools/emulator/measure.py --binary $(RELEASE_DIR)/ovra-lambda-extension
	python3 tools/emulator/measure_bounds.py --binary $(RELEASE_DIR)/ovra-lambda-extension

# The release executable: static, optimised with link-time optimisation, without tests.
release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_LTO=ON -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target ovra-lambda-extension

# The layer's content: Lambda starts every executable in /opt/extensions, which is the layer's
# extensions/ folder. https://docs.aws.amazon.com/lambda/latest/dg/packaging-layers.html
layer: release
	mkdir -p dist/layer/extensions
	strip -o dist/layer/extensions/ovra-lambda-extension $(RELEASE_DIR)/ovra-lambda-extension
	@ls -l dist/layer/extensions/ovra-lambda-extension

format:
	./scripts/format

format-check:
	./scripts/format --check

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) $(RELEASE_DIR) dist
