# SPDX-License-Identifier: LGPL-2.1-or-later
# Single entry for a fresh Debian machine: every target installs what is
# missing, configures and builds first.
#   make demo    the end-to-end demonstration on a private bus
#   make test    the whole test suite
#   make bench   the benchmarks, built for release in their own directory
#   make reliability  the crash, power-cut, volume, input and concurrency
#                campaigns (tests/reliability/, long forms; root for mounts)
#   make docs    the HTML API reference (build/docs/reference/index.html)
# BUILD picks the build directory, BENCH_BUILD the benchmarks' one,
# BENCH_LARGE=1 adds the long cases (10 000 000 blocks of history, a
# 100 000-block reconcile, retention on trees written back) that keep
# `make bench` past 15 minutes,
# MESON_OPTS adds configure options (e.g. MESON_OPTS=-Dwerror=true).
BUILD ?= build
BENCH_BUILD ?= build-bench
MESON_OPTS ?=
BENCH_LARGE ?=
BENCH_LARGE_FLAG = $(if $(BENCH_LARGE),--large)
TEST_ARGS ?=
# DEMO_ARGS=--keep leaves the demo's volumes under $(BUILD) for recindex-volume.
DEMO_ARGS ?=

.PHONY: all deps setup build test demo bench-setup bench reliability docs clean

all: build

deps:
	@scripts/install-deps.sh

setup: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then meson setup $(BUILD) $(MESON_OPTS); fi

build: setup
	ninja -C $(BUILD)

test: build
	meson test -C $(BUILD) --print-errorlogs $(TEST_ARGS)

# The demo builds only the programs it runs, not the tests and benchmarks.
DEMO_TARGETS = tools/recindex-demo indexer/recindex-indexerd tools/volume/recindex-volume \
  tools/search/recindex-search

demo: setup
	ninja -C $(BUILD) $(DEMO_TARGETS)
	RECINDEX_DEMO_OUT=$(BUILD) tests/with-private-bus.sh $(BUILD)/tools/recindex-demo $(DEMO_ARGS)

# Figures are only worth comparing from an optimised build.
bench-setup: deps
	@if [ ! -f $(BENCH_BUILD)/build.ninja ]; then \
	  meson setup $(BENCH_BUILD) --buildtype=release $(MESON_OPTS); fi

bench: bench-setup
	ninja -C $(BENCH_BUILD)
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-block-registry
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-iterator-walk
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-event-bus
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-volume-lock
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-storage-stop
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-metafile-scan
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-indexer-query
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-indexer-search
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-indexer-ingest
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-volume-upkeep $(BENCH_LARGE_FLAG)
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-storage-state
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-indexer-floor $(BENCH_LARGE_FLAG)
	tests/with-private-bus.sh $(BENCH_BUILD)/bench/bench-indexer-head-of-line
	bench/timeline-render.sh $(BENCH_BUILD)

# The reference needs -Ddocs=enabled; an existing build directory is
# switched on in place.
docs: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then meson setup $(BUILD) $(MESON_OPTS) -Ddocs=enabled; \
	else meson configure $(BUILD) -Ddocs=enabled; fi
	ninja -C $(BUILD) docs
	@echo "API reference: $(BUILD)/docs/reference/index.html"

reliability: build
	RELIABILITY_BUILD=$(BUILD) tests/reliability/run-all.sh

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
