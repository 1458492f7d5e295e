# make test: installs what is missing, builds every variant once and runs every test layer.
# make windows: the back end cross-compiled for Windows.
# make demo: the client against the local service and beacons in network namespaces (root).
# make package: the Debian package build/veltrano_VERSION_ARCH.deb.
.PHONY: test demo package bootstrap build windows frontend clean

# test-all runs the bootstrap as its first timed layer.
test:
	scripts/test-all

demo: build
	scripts/demo

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j2

# Only what the package ships is built: the client, tun2socks, the window module, the icons.
package: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j2 --target veltrano tun2socks veltrano_desktop_window package_icons
	packaging/build-deb.sh build build

# The back end for 64-bit Windows (MinGW-w64): build-windows/bin and build-windows/tests.
windows: bootstrap
	scripts/windows-deps
	cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-windows -j2

frontend: bootstrap
	cd frontend && npm run build

clean:
	rm -rf build build-asan build-tsan build-windows frontend/dist
