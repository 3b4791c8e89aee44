# Front door: `make test` and `make demo` work from a clean clone on Debian 12.
# Missing Debian packages are installed first (quietly, only when missing).

JOBS     ?= $(shell nproc)
# CI builds treat warnings as errors; elsewhere the cached setting stays.
WERROR   := $(if $(CI),-DQV_WERROR=ON,)
DEPS     := cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            libmbedtls-dev rapidjson-dev libssl-dev libsnappy-dev openssl ca-certificates curl \
            python3-snappy python3-crcmod \
            ffmpeg imagemagick golang-go golang-github-hashicorp-yamux-dev golang-golang-x-crypto-dev \
            golang-github-golang-snappy-dev \
            nginx-light tinyproxy microsocks \
            libmicrohttpd-dev python3-prometheus-client
SUDO     := $(if $(filter 0,$(shell id -u)),,sudo)
# The fuzz build: Debian's clang and its libFuzzer/sanitizer runtimes.
FUZZ_DEPS := clang libclang-rt-14-dev
# Seconds each fuzz program runs in `make fuzz`.
FUZZ_SECONDS ?= 60

MAKEFLAGS += --no-print-directory

.PHONY: all deps fuzz-deps build install test test-mbedtls test-asan test-tsan test-all fuzz demo bench clean

all: build

deps fuzz-deps:
	@missing=""; for p in $(if $(filter fuzz-deps,$@),$(FUZZ_DEPS),$(DEPS)); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  guard=/usr/sbin/policy-rc.d; made=""; \
	  if [ ! -e $$guard ]; then \
	    printf '#!/bin/sh\nexit 101\n' | $(SUDO) tee $$guard >/dev/null && $(SUDO) chmod 755 $$guard && made=1; \
	  fi; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	  rc=$$?; [ -z "$$made" ] || $(SUDO) rm -f $$guard; exit $$rc; \
	fi

# $(call cmake_build,<dir>,<extra cmake args>)
define cmake_build
	@cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(2) >/dev/null
	@cmake --build $(1) -j$(JOBS)
endef

build: deps
	$(call cmake_build,build,)

# The library, qvfrp and its systemd service into PREFIX (DESTDIR for a
# staging tree). Into the real system it also makes the user qvfrp, lets
# its group read /etc/qvfrp/qvfrp.json, and has systemd read the unit.
PREFIX ?= /usr/local
install: build
	$(SUDO) cmake --install build --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ]; then \
	  etc=$(PREFIX)/etc/qvfrp; case "$(PREFIX)" in /usr|/usr/|/usr/local|/usr/local/) etc=/etc/qvfrp;; esac; \
	  $(SUDO) env QVFRP_SYSUSERS=$(PREFIX)/lib/sysusers.d/qvfrp.conf QVFRP_CONFIG=$$etc/qvfrp.json \
	    sh packaging/deb/postinst configure; \
	fi

test: build
	ctest --test-dir build -j$(JOBS) --output-on-failure

# The whole suite again on the other TLS back end (the default is OpenSSL).
test-mbedtls: deps
	$(call cmake_build,build-mbedtls,-DQV_TLS=mbedtls -DQV_BUILD_BENCH=OFF)
	ctest --test-dir build-mbedtls -j$(JOBS) --output-on-failure

test-asan: deps
	$(call cmake_build,build-asan,-DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j$(JOBS) --output-on-failure

test-tsan: deps
	$(call cmake_build,build-tsan,-DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j$(JOBS) --output-on-failure

test-all: test test-mbedtls test-asan test-tsan

# Every fuzz program (fuzz/*_fuzz.cc) built with clang, ASan and UBSan, then
# run for FUZZ_SECONDS each from its seed corpus; a crash fails the target.
fuzz: deps fuzz-deps
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target qv_fuzzers
	@fuzz/run build-fuzz $(FUZZ_SECONDS) $(JOBS)

# A tunnel through qvfrp and the loopback frp server, with real requests; the
# demo program stops everything it started and removes its files.
demo: build
	@build/tools/demo/qvfrp-demo

# The micro-benchmarks, then the tunnel comparison.
bench: build
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@$(MAKE) bench-tunnel

# The tunnel comparison (bench/tunnel/run.py): our tunnel, direct and ssh -R
# side by side on 127.0.0.1, with TLS also through a build of the other TLS
# back end (build-bench-mbedtls); then the distance benchmark (bench/distance/run.py,
# as root): the same paths between two network namespaces over a link that
# vde2's wirefilter delays 25 ms each way, clean and with 1% loss (nftables).
# Results go to bench/results/. Both start their own sshd with throwaway keys;
# while openssh-server is being installed, a temporary policy-rc.d keeps the
# package from starting the system's sshd.
BENCH_DEPS := iperf3 openssh-server openssh-client gnuplot-nox python3 vde2 nftables iproute2 iputils-ping
.PHONY: bench-deps bench-tunnel

bench-deps:
	@guard=/usr/sbin/policy-rc.d; made=""; \
	if ! dpkg-query -W -f='$${Status}' openssh-server 2>/dev/null | grep -q 'install ok installed' && \
	   [ ! -e $$guard ]; then \
	  printf '#!/bin/sh\nexit 101\n' | $(SUDO) tee $$guard >/dev/null && $(SUDO) chmod 755 $$guard && made=1; \
	fi; \
	$(MAKE) deps DEPS="$(BENCH_DEPS)"; rc=$$?; \
	[ -z "$$made" ] || $(SUDO) rm -f $$guard; exit $$rc

bench-tunnel: build bench-deps
	$(call cmake_build,build-bench-mbedtls,-DQV_TLS=mbedtls -DQV_BUILD_TESTS=OFF)
	@/usr/bin/python3 bench/tunnel/run.py --build build --other-build build-bench-mbedtls --out bench/results
	@$(SUDO) /usr/bin/python3 bench/distance/run.py --build build --out bench/results

clean:
	rm -rf build build-mbedtls build-asan build-tsan build-fuzz build-bench-mbedtls
