# make test: installs what is missing, builds every variant once and runs every test layer.
.PHONY: test bootstrap build frontend clean

test: bootstrap
	scripts/test-all

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j2

frontend: bootstrap
	cd frontend && npm run build

clean:
	rm -rf build build-asan build-tsan frontend/dist
