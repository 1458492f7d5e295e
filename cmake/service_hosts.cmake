# The service's API hosts, one setting for both halves: the page's build gets them as
# VITE_API_URL_PRIMARY and VITE_API_URL_ALTERNATE (frontend/README.md), the back end as compile
# definitions (an engaged kill switch lets the page reach them). Taken from those environment
# variables when set at configure time; the local service otherwise.
set(_veltrano_local_service "http://127.0.0.1:8787")
foreach(which PRIMARY ALTERNATE)
  set(_default "${_veltrano_local_service}")
  if(DEFINED ENV{VITE_API_URL_${which}} AND NOT "$ENV{VITE_API_URL_${which}}" STREQUAL "")
    set(_default "$ENV{VITE_API_URL_${which}}")
  endif()
  set(VELTRANO_API_URL_${which} "${_default}" CACHE STRING "the service's ${which} API host (scheme, host, port)")
endforeach()
