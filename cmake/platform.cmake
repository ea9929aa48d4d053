# Chooses the OpenWrt platform libraries (libubox, libblobmsg_json, libubus, libuci,
# libiwinfo). Either way the daemons link the same target names:
#   platform::ubox platform::blobmsg_json platform::ubus platform::uci platform::iwinfo
# "system" uses installed libraries (router SDK, CMAKE_PREFIX_PATH or pkg-config);
# "host" builds the host implementation under platform/; "auto" prefers "system".

set(_platform_libs ubox blobmsg_json ubus uci iwinfo)
set(_platform_headers ubox:libubox/uloop.h blobmsg_json:libubox/blobmsg_json.h
    ubus:libubus.h uci:uci.h iwinfo:iwinfo.h)

function(_platform_find_system out)
  find_package(PkgConfig QUIET)
  set(ok TRUE)
  foreach(pair ${_platform_headers})
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 lib)
    list(GET pair 1 hdr)
    find_library(PLATFORM_LIB_${lib} NAMES ${lib})
    find_path(PLATFORM_INC_${lib} NAMES ${hdr})
    if(NOT PLATFORM_LIB_${lib} OR NOT PLATFORM_INC_${lib})
      set(ok FALSE)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

if(PLATFORM STREQUAL "auto" OR PLATFORM STREQUAL "system")
  _platform_find_system(_found)
  if(_found)
    set(PLATFORM_RESOLVED system)
  elseif(PLATFORM STREQUAL "system")
    message(FATAL_ERROR "PLATFORM=system: libubox/libubus/libuci/libiwinfo not all found")
  else()
    set(PLATFORM_RESOLVED host)
  endif()
elseif(PLATFORM STREQUAL "host")
  set(PLATFORM_RESOLVED host)
else()
  message(FATAL_ERROR "PLATFORM must be auto, host or system")
endif()
message(STATUS "platform libraries: ${PLATFORM_RESOLVED}")

if(PLATFORM_RESOLVED STREQUAL "system")
  foreach(lib ${_platform_libs})
    add_library(platform::${lib} UNKNOWN IMPORTED)
    set_target_properties(platform::${lib} PROPERTIES
      IMPORTED_LOCATION "${PLATFORM_LIB_${lib}}"
      INTERFACE_INCLUDE_DIRECTORIES "${PLATFORM_INC_${lib}}")
  endforeach()
  # libblobmsg_json and libubus sit on libubox; libiwinfo and libuci need nothing more.
  set_property(TARGET platform::blobmsg_json APPEND PROPERTY INTERFACE_LINK_LIBRARIES platform::ubox)
  set_property(TARGET platform::ubus APPEND PROPERTY INTERFACE_LINK_LIBRARIES platform::ubox)
else()
  add_subdirectory(${CMAKE_SOURCE_DIR}/platform ${CMAKE_BINARY_DIR}/platform)
endif()

# Where tests find the bus daemon, the CLI and uci (the environment may override).
if(PLATFORM_RESOLVED STREQUAL "host")
  set(PLATFORM_TOOL_DIR ${CMAKE_BINARY_DIR}/bin)
else()
  set(PLATFORM_TOOL_DIR "")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/platform-tools.env
  "PLATFORM=${PLATFORM_RESOLVED}\nPLATFORM_TOOL_DIR=${PLATFORM_TOOL_DIR}\n")
