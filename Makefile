# The two commands of the README:
#   make run    installs what is missing, builds the program and the local site imitation and
#               starts both (the imitation ends with the program)
#   make test   installs what is missing, builds and runs the whole test suite
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps configure clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKESTROVA_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program against the local site imitation, built in a folder of its own and run from run/
# (scripts/run-local.sh says which settings it takes: ports, throttle, folders).
run: deps
	JOBS=$(JOBS) BUILD_TYPE=$(BUILD_TYPE) ./scripts/run-local.sh

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
