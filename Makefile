# The two commands a new machine needs are `make demo` and `make test`; each installs what is
# missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
ASAN_RT := $(shell g++ -print-file-name=libasan.so):$(shell g++ -print-file-name=libubsan.so)
# ccache keys on paths relative to the checkout, so a fresh clone reuses earlier objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build test demo bench fuzz tsan soak clean

# The soak (tests/soak/soak.js): `make test` runs it briefly under the sanitizers, `make soak` for
# SOAK_SECONDS on the Release module. A failure prints the seed that replays it.
# SOAK_KNOWN_IN_TEST names the checks whose failures `make test` reports without failing: rss,
# which AddressSanitizer's quarantine of freed memory makes grow under the slow callback whatever
# the engine holds. `make soak` runs the Release module and enforces every check.
SOAK_SECONDS ?= 1800
SOAK_SECONDS_IN_TEST ?= 45
SOAK_KNOWN_IN_TEST ?= rss
SOAK_RSS_MB_ASAN ?= 2048

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# One sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer) runs every test. No
# optimisation and line tables only: the Asio/Beast-heavy files compile about twice as fast that way.
test: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DMC_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 600
	@if compgen -G "tests/js/*.test.js" >/dev/null; then \
	  MARKETCORE_NODE=$(CURDIR)/build/asan/marketcore.node LD_PRELOAD="$(ASAN_RT)" \
	  ASAN_OPTIONS=detect_leaks=0 node --test --test-concurrency=1 tests/js/; fi
	MARKETCORE_NODE=$(CURDIR)/build/asan/marketcore.node LD_PRELOAD="$(ASAN_RT)" ASAN_OPTIONS=detect_leaks=0 \
	  SOAK_KNOWN="$(SOAK_KNOWN_IN_TEST)" SOAK_RSS_MB=$(SOAK_RSS_MB_ASAN) node tests/soak/soak.js --seconds $(SOAK_SECONDS_IN_TEST)

demo: build
	bash demo/run

# The C++ benchmark programs, then the JavaScript ones (bench/*_bench.js) on the module built here,
# then one table of the rows ("| benchmark | ours | baseline | ratio |") that they print.
bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@set -o pipefail; { \
	  for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done; \
	  for b in bench/*_bench.js; do echo "== $$b"; MARKETCORE_NODE=$(CURDIR)/build/bench/marketcore.node node $$b || exit 1; done; \
	} 2>&1 | tee build/bench/bench.log
	@echo; echo "| benchmark | ours | baseline in the same run | ratio |"; echo "|---|---|---|---|"; grep '^| ' build/bench/bench.log

# Fuzz targets built with the sanitizers and edge coverage (-fsanitize-coverage=trace-pc, which our
# driver turns into a coverage-guided search), each run for FUZZ_SECONDS on its committed corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DMC_BUILD_TESTS=OFF -DMC_SANITIZE=address,undefined -DMC_FUZZ_COVERAGE=ON
	cmake --build build/fuzz -j $(JOBS) --target mc_fuzz_targets
	@for f in build/fuzz/fuzz/*_fuzz; do n=$$(basename $$f); n=$${n%_fuzz}; echo "== $$f"; \
	  args=(-seconds=$(FUZZ_SECONDS) -artifact=build/fuzz/crash-$$n); \
	  [ -f fuzz/$$n.dict ] && args+=(-dict=fuzz/$$n.dict); \
	  [ -d fuzz/corpus/$$n ] && args+=(fuzz/corpus/$$n); \
	  $$f "$${args[@]}" || exit 1; done

# ThreadSanitizer run of the concurrency-heavy modules: the runtime kit, the HTTP transport (its
# multi driver, callbacks and hooks run on the runtime's workers), the WebSocket modules (transport,
# connection, state, dual pair, binary and text clients), the reactive app state, and the binding's
# threads (its core with the fake host, and the quote exports). cmake/tsan-suppressions.txt holds the
# library patterns this ThreadSanitizer cannot see synchronised, each with its evidence; a report
# makes the program exit with status 66. No optimisation and line tables only, as for `make test`:
# the Asio/Beast-heavy files compile about twice as fast, and the reports keep file and line.
TSAN_TESTS := engine/runtime/engine_runtime_tests engine/helper/tls/engine_helper_tls_tests \
  $(addprefix engine/ws/,transport/engine_ws_transport_tests transport/beacon/engine_ws_transport_beacon_tests \
    connection/engine_ws_connection_tests state/engine_ws_state_tests dual/engine_ws_dual_tests \
    binary/engine_ws_binary_tests binary/client/engine_ws_binary_client_tests binary/packets/engine_ws_binary_packets_tests \
    text/engine_ws_text_tests text/packets/engine_ws_text_packets_tests text/topics/engine_ws_text_topics_tests \
    text/receive/engine_ws_text_receive_tests text/private/engine_ws_text_private_tests text/news/engine_ws_text_news_tests) \
  $(addprefix engine-signal/,config/engine_signal_config_tests app/engine_signal_app_tests \
    reactive/engine_signal_reactive_tests portfolio/engine_signal_portfolio_tests) \
  engine/proto/engine_proto_tests binding/binding_core_tests binding/ws_api/binding_ws_api_tests
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DMC_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	@for t in $(TSAN_TESTS); do echo "== $$t"; \
	  (cd $(CURDIR)/$$(dirname $$t) && MC_SOURCE_DIR=$(CURDIR) \
	   TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan-suppressions.txt second_deadlock_stack=1 $$TSAN_OPTIONS" \
	   $(CURDIR)/build/tsan/$$t) || exit 1; done

soak: build
	MARKETCORE_NODE=$(CURDIR)/build/release/marketcore.node node tests/soak/soak.js --seconds $(SOAK_SECONDS)

clean:
	rm -rf build
