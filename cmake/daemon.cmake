# Build settings of the daemons' own code (not of their tests).
#   daemon_code(target)     code of a daemon: no exceptions, no RTTI, and in the
#                           size-oriented build (MinSizeRel) one section per
#                           function and object so the linker can drop the unused
#   daemon_program(target)  a daemon program: daemon_code, the C++ runtime pieces
#                           of runtime/ instead of libstdc++'s, unused sections
#                           dropped in MinSizeRel, and only the libraries it uses
#                           recorded as needed (a sanitizer build keeps the
#                           runtime's own operator new)
# A router image ships no libstdc++: tests/system/deploy/test_router_binaries.py
# checks that the daemons do not need it.
function(daemon_code target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    $<$<CONFIG:MinSizeRel>:-ffunction-sections -fdata-sections>)
endfunction()

function(daemon_program target)
  daemon_code(${target})
  # A sanitizer runtime brings its own allocator behind operator new (and
  # needs libstdc++ anyway): the router's replacement would hide it.
  if(NOT SANITIZE)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:router_cxx_runtime>)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed $<$<CONFIG:MinSizeRel>:-Wl,--gc-sections>)
endfunction()

add_library(router_cxx_runtime OBJECT ${CMAKE_SOURCE_DIR}/runtime/cxx_runtime.cpp)
daemon_code(router_cxx_runtime)
