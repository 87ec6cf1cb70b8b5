# Front door. Both main targets install what is missing first (scripts/install-deps.sh).
#   make run      build the native program and start it with the stand-in core
#   make test     build both programs and every suite, and run them all
#   make windows  build only the Windows program: build/windows/bin/OrloVPN.exe
#   make dist     the Windows packages: dist/OrloVPN-Setup-<version>.exe (per-user installer)
#                 and dist/OrloVPN-<version>-portable.zip, the symbols zip and SHA256SUMS;
#                 CORE_DIR=<folder> puts the proxy core and its data files from that
#                 folder beside the program; SIGN_PFX=<file.pfx> SIGN_PASS_FILE=<file>
#                 [SIGN_TIMESTAMP_URL=<url>] sign the programs (make passes variables
#                 given on its command line to make-dist.sh in the environment)
#   make bench    build and run the benchmarks (they print figures, they assert nothing);
#                 the Windows idle and wake benchmarks run the Windows program under Wine
#   make soak     the long forms of the load and fault scripts (tests/load; `make test`
#                 runs the short ones): ten minutes or more

JOBS ?= $(shell nproc)

.PHONY: run test windows dist bench soak deps clean

deps:
	@bash scripts/install-deps.sh

run: deps
	@cmake --preset native-release >/dev/null
	@cmake --build --preset native-release -j$(JOBS)
	@bash scripts/run-native.sh build/native-release/bin

test:
	@bash scripts/test.sh

windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j$(JOBS) --target OrloVPN testcore
	@echo "Windows program: build/windows/bin/OrloVPN.exe"

dist: deps
	@cmake --preset windows >/dev/null
	@bash scripts/make-dist.sh $(if $(CORE_DIR),--core-dir "$(CORE_DIR)")

bench: deps
	@cmake --preset native-release >/dev/null
	@cmake --build --preset native-release -j$(JOBS)
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j$(JOBS) --target OrloVPN testcore installer_probe tray_baseline \
	  webview2_standin minimise_window wait_baseline wake_probe
	@bash scripts/run-benchmarks.sh build/native-release/bin

# make fuzz: build the libFuzzer targets (preset "fuzz") and run each for
# FUZZ_SECONDS (default 60); see scripts/fuzz.sh.
.PHONY: fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

soak: deps
	@cmake --preset native-release >/dev/null
	@cmake --build --preset native-release -j$(JOBS) --target orlo-vpn testcore
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j$(JOBS) --target OrloVPN testcore installer_probe
	@bash tests/load/run.sh --soak build/native-release/bin build/windows/bin

clean:
	rm -rf build dist
