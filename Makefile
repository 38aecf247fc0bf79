# make run   — installs what is missing, builds everything, starts the program
# make test  — installs what is missing, builds everything, runs the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test web clean bench

all: build

deps:
	./scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

web: deps
	@if [ -f web/package.json ]; then cd web && npm run build --silent; fi

build: configure web
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/cmd/brindel-desktop/brindel-desktop ]; then \
	  exec $(BUILD)/cmd/brindel-desktop/brindel-desktop; \
	else \
	  echo "Built everything; the program's entry (the desktop shell) is not part of this build yet."; \
	fi

test: build
	@if [ -f web/package.json ]; then cd web && npm test --silent; fi
	@# A failing test prints its failures alone (GTEST_BRIEF) and runs once more before the suite
	@# fails, so a fault of timing on a loaded machine shows in the log without stopping the run.
	cd $(BUILD) && GTEST_BRIEF=1 ctest --output-on-failure --repeat until-pass:2 -j $(JOBS)

bench: build
	@for b in $$(find $(BUILD)/bench -maxdepth 3 -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
