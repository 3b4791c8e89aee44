# Front door: `make test` and `make demo` work from a clean clone on Debian 12.
# Missing Debian packages are installed first (quietly, only when missing).

JOBS     ?= $(shell nproc)
# CI builds treat warnings as errors; elsewhere the cached setting stays.
WERROR   := $(if $(CI),-DQV_WERROR=ON,)
DEPS     := cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            libmbedtls-dev rapidjson-dev libssl-dev openssl ca-certificates curl \
            ffmpeg imagemagick golang-go golang-github-hashicorp-yamux-dev golang-golang-x-crypto-dev
SUDO     := $(if $(filter 0,$(shell id -u)),,sudo)

MAKEFLAGS += --no-print-directory

.PHONY: all deps build test test-asan test-tsan test-all demo bench clean

all: build

deps:
	@missing=""; for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

# $(call cmake_build,<dir>,<extra cmake args>)
define cmake_build
	@cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(2) >/dev/null
	@cmake --build $(1) -j$(JOBS)
endef

build: deps
	$(call cmake_build,build,)

test: build
	ctest --test-dir build -j$(JOBS) --output-on-failure

test-asan: deps
	$(call cmake_build,build-asan,-DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j$(JOBS) --output-on-failure

test-tsan: deps
	$(call cmake_build,build-tsan,-DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j$(JOBS) --output-on-failure

test-all: test test-asan test-tsan

# A tunnel through qvfrp and the loopback frp server, with real requests; the
# demo program stops everything it started and removes its files.
demo: build
	@build/tools/demo/qvfrp-demo

bench: build
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-asan build-tsan
