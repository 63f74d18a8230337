# Quick start on Debian 12 (see README.md):
#   ./scripts/install-deps   the Debian packages that building, testing and the demo need (as root, or via sudo)
#   make run                 builds the extension and runs it against the local Lambda platform emulator
#   make test                builds and runs every test
# `make` alone lists the targets (make help). Each target installs the packages it needs first
# (scripts/install-deps, with a group for the layers and for formatting) and builds only what it
# needs: `run` the extension, `test` the extension and the tests, `bench` the benchmarks.
BUILD_DIR ?= build
SAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
RELEASE_DIR ?= build-release
RELEASE_ARM64_DIR ?= build-release-arm64
# Debian's arm64 library packages, extracted for the arm64 cross build (scripts/fetch-arm64-libs).
ARM64_ROOT ?= $(RELEASE_ARM64_DIR)/sysroot
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: help deps deps-format deps-layer configure extension build test run asan tsan format format-check bench release release-arm64 layer test-layer clean
.DEFAULT_GOAL := help

# The targets with a "## " description, in the order of this file.
help: ## list the targets
	@echo "make TARGET, where TARGET is one of:"
	@sed -n 's/^\([a-z0-9-]*\):.*## \(.*\)$$/\1\t\2/p' $(MAKEFILE_LIST) | \
	  while IFS="$$(printf '\t')" read -r target what; do printf '  %-14s %s\n' "$$target" "$$what"; done
	@echo "Variables: BUILD_DIR (default build), JOBS (default: the processors), CMAKE_FLAGS."
	@echo "First time on Debian 12: ./scripts/install-deps, then make run."

deps: ## install the Debian packages that building, testing and the demo need
	@./scripts/install-deps

deps-format:
	@./scripts/install-deps format

deps-layer:
	@./scripts/install-deps layer

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

extension: configure ## build the extension (build/ovra-lambda-extension)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ovra-lambda-extension

# The extension and every test (the benchmarks are left out of the default build).
build: configure ## build the extension and the tests
	cmake --build $(BUILD_DIR) -j $(JOBS)

# A test that is skipped (the layer tests without `make layer`) is listed with its reason.
test: build ## build and run every test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@python3 scripts/skipped-tests $(BUILD_DIR)

run: extension ## build the extension and run it against a local emulation of Lambda (the demo)
	python3 tools/emulator/demo.py --binary $(BUILD_DIR)/ovra-lambda-extension

asan: deps ## the tests under ASan and UBSan
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=address,undefined -DOVRA_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS) -LE layer

tsan: deps ## the tests under TSan
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=thread -DOVRA_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -LE 'e2e|layer'

# Micro-benchmarks, then what the release executable costs a function, measured against the
# emulator (tools/emulator/measure.py prints "name value unit" lines), then how long endpoints
# that hang, answer slowly or throttle can hold it up (tools/emulator/measure_bounds.py), then a
# burst of cold starts against one account with Lambda's API quotas (tools/emulator/burst.py).
# First, the start-up over HTTPS in instructions next to the TLS floor client's, both linked with
# the same OpenSSL (tools/emulator/measure_tls.py, under valgrind).
bench: configure release ## benchmarks and the release executable's costs against the emulator
	@./scripts/install-deps bench
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ovra-bench
	python3 tools/emulator/measure_tls.py --binary $(RELEASE_DIR)/ovra-lambda-extension
	$(BUILD_DIR)/bench/ovra-bench
	python3 tools/emulator/measure.py --binary $(RELEASE_DIR)/ovra-lambda-extension
	python3 tools/emulator/measure_bounds.py --binary $(RELEASE_DIR)/ovra-lambda-extension
	python3 tools/emulator/burst.py --binary $(RELEASE_DIR)/ovra-lambda-extension

# The release executable: static, optimised with link-time optimisation, without tests.
RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DOVRA_LTO=ON -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_BENCHMARKS=OFF
release: deps ## the static, optimised release executable (build-release/)
	cmake -S . -B $(RELEASE_DIR) -G Ninja $(RELEASE_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target ovra-lambda-extension

# The same for arm64, cross-compiled against Debian's arm64 libraries.
release-arm64: deps deps-layer ## the same for arm64, cross-compiled
	@./scripts/fetch-arm64-libs $(ARM64_ROOT)
	cmake -S . -B $(RELEASE_ARM64_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake \
	  -DOVRA_ARM64_ROOT=$(abspath $(ARM64_ROOT)) $(RELEASE_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_ARM64_DIR) -j $(JOBS) --target ovra-lambda-extension

# A layer archive per architecture, for `aws lambda publish-layer-version --compatible-architectures
# x86_64` (or arm64): the stripped executable as extensions/ovra-lambda-extension, which Lambda
# starts from /opt/extensions (see scripts/package-layer).
layer: release release-arm64 ## the Lambda layer archives, one per architecture, in dist/
	@mkdir -p $(RELEASE_DIR)/layer $(RELEASE_ARM64_DIR)/layer
	strip -o $(RELEASE_DIR)/layer/ovra-lambda-extension $(RELEASE_DIR)/ovra-lambda-extension
	aarch64-linux-gnu-strip -o $(RELEASE_ARM64_DIR)/layer/ovra-lambda-extension $(RELEASE_ARM64_DIR)/ovra-lambda-extension
	./scripts/package-layer x86_64 $(RELEASE_DIR)/layer/ovra-lambda-extension dist/ovra-lambda-extension-x86_64.zip
	./scripts/package-layer arm64 $(RELEASE_ARM64_DIR)/layer/ovra-lambda-extension dist/ovra-lambda-extension-arm64.zip

# The layer test: each archive's executable alone in an empty root (under QEMU for arm64) through
# an invocation against the emulator. Needs root (a mount namespace and chroot).
test-layer: configure deps-layer ## run each layer archive's executable alone in an empty root (as root)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -L layer
	@python3 scripts/skipped-tests $(BUILD_DIR)

format: deps-format ## clang-format every C++ file
	./scripts/format

format-check: deps-format ## list the C++ files that clang-format would change
	./scripts/format --check

clean: ## remove the build folders and dist/
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) $(RELEASE_DIR) $(RELEASE_ARM64_DIR) dist
