# Front door: make run, make test, make bench.
JOBS ?= $(shell nproc)
DEV := build/dev
REL := build/release

.PHONY: setup run test bench dev release web

setup:
	@scripts/setup

web: setup
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi

dev: setup web
	@cmake -S . -B $(DEV) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DNELVO_SANITIZE=ON >/dev/null
	@cmake --build $(DEV) -j $(JOBS)

release: setup web
	@cmake -S . -B $(REL) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(REL) -j $(JOBS)

run: release
	@scripts/run $(REL)/orlendo

test: dev
	@scripts/check-layers
	@cd $(DEV) && ctest --output-on-failure -j $(JOBS) -LE e2e --timeout 300
	@cd $(DEV) && xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -L e2e --timeout 300
	@if [ -f web/package.json ]; then cd web && npm test --silent; fi

bench: release
	@$(REL)/nelvo_bench
