# Top-level commands: make test, make demo, make dll.
# Each installs the Debian packages it needs, then configures and builds.

ROOT      := $(abspath .)
DLL_DIR   := $(ROOT)/build/dll
NATIVE_DIR:= $(ROOT)/build/native
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps dll native native-config realgame-tools test demo peer-demo bench bench-server fuzz clean realgame realgame-smoke realgame-demo realgame-peer-demo
.PHONY: bench-i686 bench-wine

all: dll native

deps:
	@sh scripts/install-deps.sh

dll: deps
	@mkdir -p build
	@cmake -S . -B $(DLL_DIR) -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=Release > $(DLL_DIR).configure.log 2>&1 || \
		(mkdir -p build; cat $(DLL_DIR).configure.log; exit 1)
	@cmake --build $(DLL_DIR) -j $(JOBS)

native-config: deps
	@mkdir -p build
	@cmake -S . -B $(NATIVE_DIR) -DGV_SANITIZE=ON -DGV_DLL_DIR=$(DLL_DIR) \
		> $(NATIVE_DIR).configure.log 2>&1 || (cat $(NATIVE_DIR).configure.log; exit 1)

# git keeps no file modes, and gvserver refuses a secret others may read:
# the sample's demo secret is made the owner's alone.
native: native-config
	@cmake --build $(NATIVE_DIR) -j $(JOBS)
	@chmod 600 server/config/demo.secret

# The native tools the real-game runs need, without the rest of the suite.
realgame-tools: native-config
	@cmake --build $(NATIVE_DIR) -j $(JOBS) --target gvpeer gvimgcmp gvserver gvctl

# Every test: the native suite under ASan/UBSan and the real DLL under Wine.
test: dll native
	@cd $(NATIVE_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole service on loopback: gvserver with the sample policy, the
# stand-in game server, gvhost with the real module under Wine.
demo: dll native
	@sh scripts/service-demo.sh $(DLL_DIR) $(NATIVE_DIR)

# The module against the scripted reference peer (gvpeer): settings,
# rules, screenshots, masters and an agent update.
peer-demo: dll native
	@sh scripts/demo.sh $(DLL_DIR) $(NATIVE_DIR)

# Benchmarks in an optimised build without sanitizers, each run ten times
# with the repetitions of all cases interleaved in a random order (the median
# is the figure: without interleaving, a change of the machine's load lands on
# whichever cases run then); each stage is shown beside the floor it cannot
# beat (zlib compress, memcpy, OpenSSL's MD5). BENCH_NATIVE_ARGS takes other
# Google Benchmark options.
# Then the cost of ca per frame in scripted sessions under Wine, with the
# real DLL and the same tree's gvpeer; the stages in the i686 build beside
# their floors (bench-i686), and the idle frame and the time to a saved file
# under Wine (bench-wine).
# Then gvserver under load (bench-server).
BENCH_DIR := $(ROOT)/build/bench
BENCH_NATIVE_ARGS ?= --benchmark_enable_random_interleaving=true --benchmark_repetitions=10 \
	--benchmark_min_time=0.1 --benchmark_report_aggregates_only=true
bench: dll
	@mkdir -p build
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DGV_BENCH=ON \
		> $(BENCH_DIR).configure.log 2>&1 || (cat $(BENCH_DIR).configure.log; exit 1)
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target gvcl_bench gvpeer
	$(BENCH_DIR)/bench/gvcl_bench $(BENCH_NATIVE_ARGS)
	sh scripts/frame-cost.sh $(DLL_DIR) $(BENCH_DIR)
	@$(MAKE) --no-print-directory bench-i686 bench-wine
	@$(MAKE) --no-print-directory bench-server

# The module's stages in the form it ships in: built for i686 with the DLL's
# toolchain, flags and sources (bench/i686), run under Wine, every case once
# a round in a shuffled order beside its floor (memcpy, compress, a write, a
# bare loop); BENCH_I686_ARGS takes --rounds N and --only TEXT. The files the
# stages write go to build/bench-i686/gvbench-work.
BENCH_I686_DIR := $(ROOT)/build/bench-i686
BENCH_I686_ARGS ?= --rounds 10
bench-i686: deps
	@mkdir -p build
	@cmake -S bench/i686 -B $(BENCH_I686_DIR) -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=Release > $(BENCH_I686_DIR).configure.log 2>&1 || (cat $(BENCH_I686_DIR).configure.log; exit 1)
	@cmake --build $(BENCH_I686_DIR) -j $(JOBS)
	cd $(BENCH_I686_DIR) && sh $(ROOT)/scripts/wine-run.sh $(BENCH_I686_DIR)/gvstages_i686.exe $(BENCH_I686_ARGS)

# Under Wine with the real DLL: an idle ca against a bare loop of the game
# query it makes, and the time from gv_GetSs to the saved file at 100 frames
# a second in 1920x1080 and 3840x2160 windows (scripts/wine-bench.sh).
bench-wine: dll
	sh scripts/wine-bench.sh $(DLL_DIR)

# gvserver under load, Release without sanitizers: 10,000 players idle (memory
# per session), then busy (report to row, screenshots stored per second),
# each gvserver with its own configuration and data under build/bench/server-load,
# beside the disk's floor, then a step beyond (twice the players idle, twice the
# rates busy); BENCH_SERVER_ARGS takes other options (gvserver_bench --help).
BENCH_SERVER_ARGS ?= --beyond
bench-server: deps
	@mkdir -p build
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DGV_BENCH=ON \
		> $(BENCH_DIR).configure.log 2>&1 || (cat $(BENCH_DIR).configure.log; exit 1)
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target gvserver_bench gvserver
	$(BENCH_DIR)/bench/gvserver_bench --gvserver $(BENCH_DIR)/server/gvserver/gvserver \
		--work $(BENCH_DIR)/server-load $(BENCH_SERVER_ARGS)

# libFuzzer runs of every fuzz target (clang), each for FUZZ_SECONDS, from
# its checked-in seeds (fuzz/corpus/<target>); what a run finds goes to
# build/fuzz/corpus-<target>, crashes to build/fuzz/artifacts/<target>/.
# make test replays the seeds through a plain driver without clang.
FUZZ_DIR     := $(ROOT)/build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := packet_fuzz console_fuzz rules_fuzz regnames_fuzz config_fuzz screenshot_fuzz \
	restart_fuzz identity_fuzz cb_fuzz session_fuzz master_text_fuzz transfer_fuzz container_fuzz \
	update_transfer_fuzz merge_fuzz link_frame_fuzz gvserver_session_fuzz control_request_fuzz
# The module takes what a screenshot of the largest size a request can name
# needs (some 4 GB natively; in the 32-bit game such a request fails with its
# memory message), so the targets get more room than libFuzzer's 2 GB.
fuzz: deps
	@GV_FUZZ_DEPS=1 sh scripts/install-deps.sh
	@mkdir -p build $(FUZZ_DIR)
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DGV_FUZZ=ON > $(FUZZ_DIR).configure.log 2>&1 || (cat $(FUZZ_DIR).configure.log; exit 1)
	@cmake --build $(FUZZ_DIR) -j $(JOBS) $(addprefix --target ,$(FUZZ_TARGETS))
	@failed=""; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_DIR)/corpus-$$t $(FUZZ_DIR)/artifacts/$$t; \
		echo "== $$t"; \
		$(FUZZ_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=8192 -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_DIR)/artifacts/$$t/ $(FUZZ_DIR)/corpus-$$t fuzz/corpus/$$t \
			|| failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets that failed:$$failed"; exit 1; fi

# Teeworlds 0.7.5 from Debian's sources, cross-built for 32-bit Windows with
# gvcl.dll integrated (tools/realgame); downloads and builds stay under
# build/realgame. Not part of make test.
realgame: dll
	@sh scripts/realgame.sh $(ROOT) $(DLL_DIR)

# Starts the client under Wine for a few seconds and checks that the module
# came up inside it; gvimgcmp of the native build holds the frames read from
# the game against the screen.
realgame-smoke: realgame realgame-tools
	@sh scripts/realgame-smoke.sh $(ROOT) $(NATIVE_DIR)

# The service in the real game: gvserver behind the Linux game server, two
# players under Wine; one breaks a rule, gets the line, is kicked; the
# screenshot taken at the violation is exported and held against the screen;
# gvserver is killed and started again mid-match.
realgame-demo: realgame realgame-tools
	@sh scripts/realgame-demo.sh $(ROOT) $(NATIVE_DIR)

# A scripted match on loopback against gvpeer, the scripted peer: the Windows
# game server relays the module's messages over UDP; relay bounds, spoofing,
# a server screenshot compared with an X screenshot of the same moment.
realgame-peer-demo: realgame realgame-tools
	@sh scripts/realgame-peer-demo.sh $(ROOT) $(NATIVE_DIR)

clean:
	rm -rf build
