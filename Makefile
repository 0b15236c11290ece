# Front door: make run, make test, make bench.
JOBS ?= $(shell nproc)
DEV := build/dev
REL := build/release

.PHONY: all setup run test bench bench-renderers dev release release-configure screenshots service

# `make`: the release program and its account service (build/release/orlendo-account).
all: release

setup:
	@scripts/setup

# The builds make the pages themselves (CMake runs scripts/build-pages).
dev: setup
	@cmake -S . -B $(DEV) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1" -DNELVO_SANITIZE=ON >/dev/null
	@cmake --build $(DEV) -j $(JOBS)

release-configure: setup
	@cmake -S . -B $(REL) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

release: release-configure
	@cmake --build $(REL) -j $(JOBS)

# A team host's build: orlendo-account alone (build/service/orlendo-account),
# with only the packages it needs installed.
SVC := build/service
service:
	@scripts/setup --service
	@cmake -S . -B $(SVC) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLENDO_SERVICE_ONLY=ON >/dev/null
	@cmake --build $(SVC) -j $(JOBS) --target orlendo-account

# Only what each one runs: no test binaries for run, only the benchmarks for bench.
run: release-configure
	@cmake --build $(REL) -j $(JOBS) --target orlendo
	@scripts/run $(REL)/orlendo

test: dev
	@scripts/check-layers
	@cd $(DEV) && ctest --output-on-failure -j $(JOBS) -LE e2e --timeout 300
	@cd $(DEV) && xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -L e2e --timeout 300
	@if [ -f web/package.json ]; then cd web && npm test --silent; fi

# The README's pictures in docs/, taken by the real-window tests.
screenshots: dev
	@cd $(DEV) && NELVO_DOCS_DIR=$(CURDIR)/docs xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -L e2e \
		-R '^e2e\.(BarPageE2E\.CapturesJoin|ListenPanelE2E\.|PrefsPageE2E\.OpensAt|ServiceRoadE2E\.(NothingConfigured|PullAModel))'

# Then start-up and idle memory of the release program against a bare
# one-window WebKitGTK program, each under a private Xvfb (bench/startup/run),
# on a desktop without and with a compositing manager, and one table of every
# measure against its baseline and goal.
STARTUP_TOOLS := orlendo nelvo_bare_window nelvo_paint_wait nelvo_hosted_fixture
bench: release-configure
	@cmake --build $(REL) -j $(JOBS) --target nelvo_bench $(STARTUP_TOOLS)
	@$(REL)/nelvo_bench --benchmark_out=$(REL)/bench.json --benchmark_out_format=json
	@bench/startup/run --out $(REL)/startup.txt $(REL)
	@bench/startup/run --composite --out $(REL)/startup-composite.txt $(REL)
	@node bench/table.mjs $(REL)/bench.json $(REL)/startup.txt $(REL)/startup-composite.txt

# The program with its pages on Preact against the same program with its pages
# on React (build/release-react), in the same interleaved start-up runs after
# the same warm-up, on both desktops. RUNS=N sets the runs.
ON_REACT := build/release-react
RUNS ?= 7
bench-renderers: release-configure
	@cmake -S . -B $(ON_REACT) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNELVO_RENDERER=react >/dev/null
	@cmake --build $(REL) -j $(JOBS) --target $(STARTUP_TOOLS)
	@cmake --build $(ON_REACT) -j $(JOBS) --target orlendo
	@bench/startup/run --runs $(RUNS) --label preact --compare react=$(ON_REACT) $(REL)
	@bench/startup/run --runs $(RUNS) --composite --label preact --compare react=$(ON_REACT) $(REL)
