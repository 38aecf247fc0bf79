# make run   — installs what is missing, builds everything, starts the program
# make test  — installs what is missing, builds everything, runs the whole test suite
# make tsan  — the suites of conversion on the fly, of the files' own pieces and of the Status
#              page, the dashboard and the status log under ThreadSanitizer, in a build folder of
#              its own (not part of make test)
# make tsan-kelvo — the engine's suites under ThreadSanitizer, in the same build folder
# make bench-check — every bench program once, briefly: names those that crash or fail
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

TSAN_BUILD ?= build-tsan
TSAN_FILTER ?= Live*:Direct*:Piece*:SideWork*:ThumbsRendition*:TrickLog*
TSAN_ENV = TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" VIPS_CONCURRENCY=1

.PHONY: all deps configure build run test web clean bench bench-check tsan tsan-kelvo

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

# The program run here asks no outside host for a newer release: the manifest's address is a
# closed port on this machine unless BRINDEL_RELEASE_MANIFEST names another.
BRINDEL_RELEASE_MANIFEST ?= http://127.0.0.1:9/version.json
# Nor the naming service and the usage endpoint under it (usage reports switched on): a closed
# port too, unless BRINDEL_CONNECT_API names another.
BRINDEL_CONNECT_API ?= http://127.0.0.1:9

run: build
	@if [ -x $(BUILD)/cmd/brindel-desktop/brindel-desktop ]; then \
	  BRINDEL_RELEASE_MANIFEST="$(BRINDEL_RELEASE_MANIFEST)" BRINDEL_CONNECT_API="$(BRINDEL_CONNECT_API)" exec $(BUILD)/cmd/brindel-desktop/brindel-desktop; \
	else \
	  echo "Built everything; the program's entry (the desktop shell) is not part of this build yet."; \
	fi

test: build
	@if [ -f web/package.json ]; then cd web && npm test --silent; fi
	@# A failing test runs once more; the names of those that failed their first run are printed
	@# at the end (scripts/ctest.sh).
	./scripts/ctest.sh $(BUILD) $(JOBS)

# Races and lock-order inversions fail the run (ThreadSanitizer's exit status 66). libvips
# works on one thread (VIPS_CONCURRENCY=1): its workers are many times slower under the
# sanitizer's interception and would outlast the tests' waits.
tsan: web
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DBRINDEL_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tests_server tests_server_admin
	$(TSAN_ENV) $(TSAN_BUILD)/tests/server/tests_server --gtest_brief=1 --gtest_filter='$(TSAN_FILTER)'
	$(TSAN_ENV) BRINDEL_TEST_FILES=live_sound_test.cpp,live_audio_test.cpp,live_delivery_test.cpp \
	  $(TSAN_BUILD)/tests/server/tests_server --gtest_brief=1
	$(TSAN_ENV) BRINDEL_TEST_FILES=status_page_test.cpp,dashboard_test.cpp,status_log_test.cpp $(TSAN_BUILD)/tests/server/admin/tests_server_admin --gtest_brief=1

tsan-kelvo:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DBRINDEL_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tests_kelvo
	$(TSAN_ENV) $(TSAN_BUILD)/tests/kelvo/tests_kelvo --gtest_brief=1

# The benchmarks start servers, peers and fake services: they run offline (scripts/offline.sh),
# in a network namespace with only a loopback.
bench: build
	@for b in $$(find $(BUILD)/bench -maxdepth 3 -type f -executable -name '*_bench'); do echo "== $$b"; scripts/offline.sh $$b; done
	@# The administration pages' paint times in Chromium, on the 20,000-title library.
	@if [ -x $(BUILD)/tests/e2e/e2e_server ] && [ -d web/node_modules/playwright-core ]; then \
	  echo "== administration pages"; scripts/offline.sh node web/e2e/run.mjs $(BUILD)/tests/e2e/e2e_server adminFigures; \
	fi

# Every bench program once, briefly, in a check script (not a test): those that crash, fail or
# outlast the limit are named (scripts/bench-check.sh).
bench-check: build
	scripts/offline.sh ./scripts/bench-check.sh $(BUILD)

clean:
	rm -rf $(BUILD)
