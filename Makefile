# Top-level commands: make test, make demo, make dll.
# Each installs the Debian packages it needs, then configures and builds.

ROOT      := $(abspath .)
DLL_DIR   := $(ROOT)/build/dll
NATIVE_DIR:= $(ROOT)/build/native
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps dll native test unit e2e demo clean

all: dll native

deps:
	@sh scripts/install-deps.sh

dll: deps
	@mkdir -p build
	@cmake -S . -B $(DLL_DIR) -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=Release > $(DLL_DIR).configure.log 2>&1 || \
		(mkdir -p build; cat $(DLL_DIR).configure.log; exit 1)
	@cmake --build $(DLL_DIR) -j $(JOBS)

native: deps
	@mkdir -p build
	@cmake -S . -B $(NATIVE_DIR) -DGV_SANITIZE=ON -DGV_DLL_DIR=$(DLL_DIR) \
		> $(NATIVE_DIR).configure.log 2>&1 || (cat $(NATIVE_DIR).configure.log; exit 1)
	@cmake --build $(NATIVE_DIR) -j $(JOBS)

# Every test: the native suite under ASan/UBSan and the real DLL under Wine.
test: dll native
	@cd $(NATIVE_DIR) && ctest --output-on-failure -j $(JOBS)

demo: dll native
	@sh scripts/demo.sh $(DLL_DIR) $(NATIVE_DIR)

clean:
	rm -rf build
