# Two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONF ?= conf/sample.conf

.PHONY: deps configure build run test test-plain test-asan test-tsan bench fuzz clean

deps:
	@bash scripts/install-deps.sh test

configure:
	cmake -S . -B build $(CMAKE_FLAGS)

build: deps configure
	cmake --build build -j $(JOBS)

# Only what the server needs is installed and built.
run:
	@bash scripts/install-deps.sh run
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target tw_vive2
	./build/tw_vive2 run $(CONF)

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -DTW_SANITIZE=thread -DTW_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L concurrency --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DTW_SANITIZE=address -DTW_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The sanitizer run comes last so that the closing lines are CTest's summary
# over every test.
test: test-plain test-tsan test-asan

# The libFuzzer targets, built with clang in a tree of their own; each runs
# FUZZ_SECONDS (default 60) and any crash fails the target. Not part of test.
FUZZ_SECONDS ?= 60
# Every tests/fuzz/<name>_fuzz.cpp is a target.
FUZZ_TARGETS = $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))
fuzz:
	@bash scripts/install-deps.sh fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DTW_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench:
	@bash scripts/install-deps.sh bench
	$(MAKE) build
	@ls build/bench/*_bench 2>/dev/null | while read b; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz
