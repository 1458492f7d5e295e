# Dependencies of the Windows build. Only headers exist for MinGW here: fmt (its compiled part
# built here once, cmake/windows/fmt.cpp), nlohmann-json and cpp-httplib are taken from Debian's
# headers, and GoogleTest is built from the sources Debian ships with libgtest-dev. OpenSSL,
# libsodium, RocksDB, the WebView2 SDK and Wintun's signed driver are not available for Windows
# on this machine, so the folders needing them are not part of this build.

# Debian's headers live beside glibc's in /usr/include, which must not be on a Windows include
# path: each library's own directory is linked into one of the build tree's.
set(VELTRANO_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${VELTRANO_WINDOWS_INCLUDE})
foreach(header fmt nlohmann httplib.h)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} not found: install libfmt-dev, nlohmann-json3-dev and libcpp-httplib-dev")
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
