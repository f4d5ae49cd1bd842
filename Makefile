# Single entry for a fresh Debian machine: every target installs what is
# missing, configures and builds first.
#   make demo    the end-to-end demonstration on a private bus
#   make test    the whole test suite
#   make bench   the benchmarks
#   make docs    the HTML API reference (build/docs/reference/index.html)
# BUILD picks the build directory, MESON_OPTS adds configure options
# (e.g. MESON_OPTS=-Dwerror=true).
BUILD ?= build
MESON_OPTS ?=
TEST_ARGS ?=

.PHONY: all deps setup build test demo bench docs clean

all: build

deps:
	@scripts/install-deps.sh

setup: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then meson setup $(BUILD) $(MESON_OPTS); fi

build: setup
	ninja -C $(BUILD)

test: build
	meson test -C $(BUILD) --print-errorlogs $(TEST_ARGS)

demo: build
	RECINDEX_DEMO_OUT=$(BUILD) tests/with-private-bus.sh $(BUILD)/tools/recindex-demo

bench: build
	tests/with-private-bus.sh $(BUILD)/bench/bench-block-registry
	tests/with-private-bus.sh $(BUILD)/bench/bench-iterator-walk
	tests/with-private-bus.sh $(BUILD)/bench/bench-event-bus
	tests/with-private-bus.sh $(BUILD)/bench/bench-volume-lock
	tests/with-private-bus.sh $(BUILD)/bench/bench-metafile-scan
	tests/with-private-bus.sh $(BUILD)/bench/bench-indexer-query
	tests/with-private-bus.sh $(BUILD)/bench/bench-indexer-ingest
	tests/with-private-bus.sh $(BUILD)/bench/bench-volume-upkeep

# The reference needs -Ddocs=enabled; an existing build directory is
# switched on in place.
docs: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then meson setup $(BUILD) $(MESON_OPTS) -Ddocs=enabled; \
	else meson configure $(BUILD) -Ddocs=enabled; fi
	ninja -C $(BUILD) docs
	@echo "API reference: $(BUILD)/docs/reference/index.html"

clean:
	rm -rf $(BUILD)
