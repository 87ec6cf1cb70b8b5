# Front door. Both main targets install what is missing first (scripts/install-deps.sh).
#   make run      build the native program and start it with the stand-in core
#   make test     build both programs and every suite, and run them all
#   make windows  build only the Windows program: build/windows/bin/OrloVPN.exe
#   make bench    build and run the benchmarks (they print figures, they assert nothing)

JOBS ?= $(shell nproc)

.PHONY: run test windows bench deps clean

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

bench: deps
	@cmake --preset native-release >/dev/null
	@cmake --build --preset native-release -j$(JOBS)
	@bash scripts/run-benchmarks.sh build/native-release/bin

# make fuzz: build the libFuzzer targets (preset "fuzz") and run each for
# FUZZ_SECONDS (default 60); see scripts/fuzz.sh.
.PHONY: fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf build
