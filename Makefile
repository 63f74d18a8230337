# Quick start:
#   make run    builds the extension and runs it against the local Lambda platform emulator
#   make test   installs what is missing, builds and runs every test
BUILD_DIR ?= build
SAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test run asan tsan format format-check bench release layer clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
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
# emulator (tools/emulator/measure.py prints "name value unit" lines).
bench: build release
	$(BUILD_DIR)/bench/ovra-bench
	python3 tools/emulator/measure.py --binary build-release/ovra-lambda-extension

# The release executable: static, optimised with link-time optimisation, without tests.
release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_LTO=ON -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_BENCHMARKS=OFF
	cmake --build build-release -j $(JOBS) --target ovra-lambda-extension

# The layer's content: Lambda starts every executable in /opt/extensions, which is the layer's
# extensions/ folder. https://docs.aws.amazon.com/lambda/latest/dg/packaging-layers.html
layer: release
	mkdir -p dist/layer/extensions
	strip -o dist/layer/extensions/ovra-lambda-extension build-release/ovra-lambda-extension
	@ls -l dist/layer/extensions/ovra-lambda-extension

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) build-release dist
