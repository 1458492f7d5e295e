# cpp-httplib for the Windows build: Debian's binary package splits the library into a header and
# a compiled part that exists for Linux only, so Windows compiles the library's single header (the
# whole library, inline) from the source package of the very version installed for Linux, with
# Debian's patches applied by dpkg-source. It comes through the source lists scripts/windows-deps
# keeps (apt checks the download against the signed lists, dpkg-source the files against the
# .dsc) and is kept beside that cache, once per version.
#
# In: VELTRANO_WINDOWS_DEPS_PREFIX, VELTRANO_WINDOWS_INCLUDE. Out: PkgConfig::HTTPLIB, named as on
# Linux, with OpenSSL support like Debian's build. Its client verifies servers against the
# system's trusted roots: with no CA file or directory given, httplib copies the certificates of
# Windows' "ROOT" store into OpenSSL's store (load_system_certs_on_windows), and finds none there
# when the store cannot be opened, so verification then fails rather than passes.

execute_process(COMMAND dpkg-query -W -f=\${Version} libcpp-httplib-dev
  OUTPUT_VARIABLE httplib_version RESULT_VARIABLE httplib_query_result)
if(NOT httplib_query_result EQUAL 0 OR httplib_version STREQUAL "")
  message(FATAL_ERROR "libcpp-httplib-dev is not installed: the Windows build takes the same version of cpp-httplib")
endif()
get_filename_component(httplib_cache_root ${VELTRANO_WINDOWS_DEPS_PREFIX} DIRECTORY)
set(httplib_dir ${httplib_cache_root}/cpp-httplib/${httplib_version})

if(NOT EXISTS ${httplib_dir}/httplib.h)
  message(STATUS "cpp-httplib ${httplib_version}: fetching Debian's source package")
  set(apt_dir ${httplib_cache_root}/apt)
  # A work directory of this run's own: configure runs of other build trees may fetch beside it.
  string(RANDOM LENGTH 8 httplib_run)
  set(work ${httplib_dir}.work-${httplib_run})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND apt-get -o Dir::Etc::SourceList=${apt_dir}/windows-deps.sources -o Dir::Etc::SourceParts=-
      -o Dir::State::Lists=${apt_dir}/lists -o Dir::Cache=${apt_dir}/cache
      source -qq --download-only cpp-httplib=${httplib_version}
    WORKING_DIRECTORY ${work} RESULT_VARIABLE httplib_fetch_result)
  file(GLOB httplib_dsc ${work}/*.dsc)
  if(NOT httplib_fetch_result EQUAL 0 OR NOT httplib_dsc)
    message(FATAL_ERROR "cpp-httplib ${httplib_version}: its source package could not be fetched (scripts/windows-deps --update reads the source lists again)")
  endif()
  execute_process(COMMAND dpkg-source -x ${httplib_dsc} ${work}/src OUTPUT_QUIET RESULT_VARIABLE httplib_extract_result)
  if(NOT httplib_extract_result EQUAL 0 OR NOT EXISTS ${work}/src/httplib.h)
    message(FATAL_ERROR "cpp-httplib ${httplib_version}: its source package could not be unpacked")
  endif()
  # The directory is put in place whole, so a cut-short run leaves nothing that looks finished;
  # when another run put it there first, that one stays.
  file(COPY ${work}/src/httplib.h ${work}/src/LICENSE DESTINATION ${work}/out)
  file(RENAME ${work}/out ${httplib_dir} RESULT httplib_rename_result)
  file(REMOVE_RECURSE ${work})
  if(NOT EXISTS ${httplib_dir}/httplib.h)
    message(FATAL_ERROR "cpp-httplib ${httplib_version}: ${httplib_dir} could not be made (${httplib_rename_result})")
  endif()
endif()
file(CREATE_LINK ${httplib_dir}/httplib.h ${VELTRANO_WINDOWS_INCLUDE}/httplib.h SYMBOLIC)

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${VELTRANO_WINDOWS_INCLUDE})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
