# make test: installs what is missing, builds every variant once and runs every test layer.
# make demo: the client against the local service and beacons in network namespaces (root).
.PHONY: test demo bootstrap build frontend clean

test: bootstrap
	scripts/test-all

demo: build
	scripts/demo

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j2

frontend: bootstrap
	cd frontend && npm run build

clean:
	rm -rf build build-asan build-tsan frontend/dist
