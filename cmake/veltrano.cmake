# veltrano_test(NAME LABEL sources... LIBS libs...)
# One GoogleTest executable per folder; its cases are registered with CTest under the folder's label.
function(veltrano_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY VELTRANO_UNIT_TESTS ${name})
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${label}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# veltrano_fuzzer(NAME SOURCES sources... [FLAGS flags...] [LIBS libs...] [SEEDS folder])
# A libFuzzer program build*/fuzz/NAME, made by the target `fuzzers`, from sources given relative to
# the calling folder. SEEDS names a folder of seed
# inputs (kept in the source tree; libFuzzer writes what it finds into the first folder it is given,
# so give it an empty one first): build*/fuzz/NAME.seeds holds its path. E.g.
#   build/fuzz/engine_fuzz_datagram -max_total_time=60 /tmp/found
# Fuzzing needs a clang whose C++ library has std::expected, clang 16 with libc++ 16 (libFuzzer
# itself brings libstdc++); without one, no fuzz program is made.
find_program(VELTRANO_FUZZ_CXX NAMES clang++-16)
find_path(VELTRANO_LIBCXX_EXPECTED expected PATHS /usr/lib/llvm-16/include/c++/v1 NO_DEFAULT_PATH)
execute_process(COMMAND g++ -print-file-name=libstdc++.so OUTPUT_VARIABLE VELTRANO_LIBSTDCXX
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(VELTRANO_FUZZ_CXX AND VELTRANO_LIBCXX_EXPECTED AND EXISTS "${VELTRANO_LIBSTDCXX}" AND NOT WIN32)
  add_custom_target(fuzzers)
endif()
function(veltrano_fuzzer name)
  if(NOT TARGET fuzzers)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;FLAGS;LIBS" ${ARGN})
  set(output ${CMAKE_BINARY_DIR}/fuzz/${name})
  if(F_SEEDS)
    file(WRITE ${output}.seeds ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS})
  endif()
  set(compile -std=c++2b -stdlib=libc++ -g -O1 -fsanitize=fuzzer-no-link,address,undefined -I${PROJECT_SOURCE_DIR}
              ${F_FLAGS})
  # Each source is compiled once for every fuzz program that shares it with the same flags, through
  # the compiler cache like the rest of the build.
  string(MD5 flags_key "${compile}")
  string(SUBSTRING ${flags_key} 0 8 flags_key)
  get_property(made GLOBAL PROPERTY VELTRANO_FUZZ_OBJECTS)
  set(objects)
  foreach(source ${F_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    set(object ${CMAKE_BINARY_DIR}/fuzz/objects/${flags_key}/${relative}.o)
    if(NOT object IN_LIST made)
      get_filename_component(object_dir ${object} DIRECTORY)
      add_custom_command(OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
        COMMAND ${VELTRANO_CCACHE} ${VELTRANO_FUZZ_CXX} ${compile} -MD -MF ${object}.d -c ${source} -o ${object}
        DEPENDS ${source}
        DEPFILE ${object}.d
        COMMENT "Compiling ${relative} for fuzzing"
        VERBATIM)
      list(APPEND made ${object})
    endif()
    list(APPEND objects ${object})
  endforeach()
  set_property(GLOBAL PROPERTY VELTRANO_FUZZ_OBJECTS ${made})
  add_custom_command(OUTPUT ${output}
    COMMAND ${VELTRANO_FUZZ_CXX} -stdlib=libc++ -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS}
            ${VELTRANO_LIBSTDCXX} -o ${output}
    DEPENDS ${objects}
    COMMENT "Linking fuzz program ${name}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${output})
  add_dependencies(fuzzers ${name})
endfunction()

# An executable that loads the desktop window module (shell/) exports the back end's symbols the
# module calls, and only those (shell/desktop_window_exports.list).
function(veltrano_exports_for_desktop_window target)
  target_link_options(${target} PRIVATE
    "LINKER:--dynamic-list=${PROJECT_SOURCE_DIR}/shell/desktop_window_exports.list")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/shell/desktop_window_exports.list)
endfunction()
