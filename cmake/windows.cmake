# Dependencies of the Windows build. fmt (its compiled part built here once,
# cmake/windows/fmt.cpp) and nlohmann-json are taken from Debian's headers, cpp-httplib from its
# source package (cmake/windows/httplib.cmake), and GoogleTest is built from the sources Debian
# ships with libgtest-dev. OpenSSL, libsodium, lwIP and RocksDB are static MinGW-w64 builds of
# Debian's source packages, made once per machine by scripts/windows-deps in a cache outside the
# build tree. The WebView2 SDK and Wintun's signed driver are not available on this machine.

# Debian's headers live beside glibc's in /usr/include, which must not be on a Windows include
# path: each library's own directory is linked into one of the build tree's.
set(VELTRANO_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${VELTRANO_WINDOWS_INCLUDE})
foreach(header fmt nlohmann)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} not found: install libfmt-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${header} ${VELTRANO_WINDOWS_INCLUDE}/${header} SYMBOLIC)
endforeach()

# windows.h without the old winsock.h, which clashes with winsock2.h when a unity batch includes
# windows.h first, and without the min and max macros.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(veltrano_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/fmt.cpp)
target_include_directories(veltrano_fmt SYSTEM PUBLIC ${VELTRANO_WINDOWS_INCLUDE})
add_library(fmt::fmt ALIAS veltrano_fmt)

add_library(veltrano_nlohmann_json INTERFACE)
target_include_directories(veltrano_nlohmann_json SYSTEM INTERFACE ${VELTRANO_WINDOWS_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS veltrano_nlohmann_json)

find_package(Threads REQUIRED)

# The cache's prefix for the current sources, toolchain and recipe; the script fails (and says
# to run it) when something in it is not built yet.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps --print-prefix
  OUTPUT_VARIABLE VELTRANO_WINDOWS_DEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE windows_deps_result)
if(NOT windows_deps_result EQUAL 0)
  message(FATAL_ERROR "the Windows dependencies are not built: run scripts/windows-deps")
endif()
message(STATUS "Windows dependencies: ${VELTRANO_WINDOWS_DEPS_PREFIX}")
# Searched like the MinGW root: headers and libraries there, never the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH ${VELTRANO_WINDOWS_DEPS_PREFIX})

# OpenSSL::Crypto and OpenSSL::SSL, with the Windows libraries static OpenSSL needs.
set(OPENSSL_ROOT_DIR ${VELTRANO_WINDOWS_DEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

# PkgConfig::SODIUM and lwIP's PkgConfig::LWIP (made by tun2socks) as on Linux, from the cache's
# pkg-config files only.
set(ENV{PKG_CONFIG_LIBDIR} ${VELTRANO_WINDOWS_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

include(${CMAKE_CURRENT_LIST_DIR}/windows/httplib.cmake)

# The store finds RocksDB's headers and library by these names; the library is RocksDB's own
# imported target, which carries the Windows libraries it needs.
find_package(RocksDB CONFIG REQUIRED)
set(ROCKSDB_INCLUDE_DIR ${VELTRANO_WINDOWS_DEPS_PREFIX}/include CACHE PATH "RocksDB's headers" FORCE)
set(ROCKSDB_LIBRARY RocksDB::rocksdb CACHE STRING "RocksDB's library" FORCE)

if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest not found: install libgtest-dev and libgmock-dev")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own build names its targets GTest::gtest, GTest::gmock and GTest::gtest_main.

# Tests run under Wine, in a prefix of the build tree's own: CTest and the test discovery after
# each link go through this emulator.
set(VELTRANO_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run ${VELTRANO_WINEPREFIX})
if(NOT EXISTS ${VELTRANO_WINEPREFIX}/system.reg)
  # Made once here, so that parallel test runs never race to make it.
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init RESULT_VARIABLE wineboot_result)
  if(NOT wineboot_result EQUAL 0)
    message(WARNING "wineboot failed (${wineboot_result}): the Windows tests cannot run")
  endif()
endif()
