# Two entry points; each does all set-up itself on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test setup configure build dev-build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A "dev" build run as root from the repository root: ./tarnvel.json, templates read from disk.
run: setup
	cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVEL_MODE=dev
	cmake --build build-dev -j $(JOBS) --target tarnvel
	sudo_cmd=""; [ "$$(id -u)" -eq 0 ] || sudo_cmd="sudo"; $$sudo_cmd ./build-dev/tarnvel

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
