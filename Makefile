# make run   installs what is missing, builds and runs the helper (stdin/stdout)
# make test  installs what is missing, builds with sanitizers and runs every test
# make bench builds optimised and runs the benchmarks

.PHONY: run test build build-release bench setup setup-tests clean

setup:
	bash scripts/setup.sh

setup-tests:
	bash scripts/setup.sh --tests

build-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build-release
	./build/release/quillmar-helper $(ARGS)

build: setup-tests
	cmake --preset debug >/dev/null
	cmake --build --preset debug

test: build
	ctest --preset debug

bench: build-release setup-tests
	bash bench/run.sh

clean:
	rm -rf build
