# Single entry for a fresh Debian machine: every target installs what is
# missing, configures and builds first.
#   make demo    the end-to-end demonstration on a private bus
#   make test    the whole test suite
#   make bench   the benchmarks
#   make reliability  the crash, power-cut, volume, input and concurrency
#                campaigns (tests/reliability/, long forms; root for mounts)
# BUILD picks the build directory, MESON_OPTS adds configure options
# (e.g. MESON_OPTS=-Dwerror=true).
BUILD ?= build
MESON_OPTS ?=
TEST_ARGS ?=

.PHONY: all deps setup build test demo bench reliability clean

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
	tests/with-private-bus.sh $(BUILD)/tools/recindex-demo

bench: build
	tests/with-private-bus.sh $(BUILD)/bench/bench-block-registry
	tests/with-private-bus.sh $(BUILD)/bench/bench-iterator-walk
	tests/with-private-bus.sh $(BUILD)/bench/bench-event-bus

reliability: build
	RELIABILITY_BUILD=$(BUILD) tests/reliability/run-all.sh

clean:
	rm -rf $(BUILD)
