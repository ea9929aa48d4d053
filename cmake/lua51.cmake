# Lua 5.1 for the script dispatcher, as the target PkgConfig::LUA51.
# Debian installs it as lua5.1.pc (headers under include/lua5.1); OpenWrt's
# liblua installs only lua.pc, with the headers flat in include and the library
# as liblua.so. Either way the sources include <lua.h>. A lua.pc of another
# Lua (5.2 on, whose C API differs) is refused rather than built against.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LUA51)
  pkg_search_module(LUA51 IMPORTED_TARGET lua5.1 lua)
  if(NOT LUA51_FOUND)
    message(FATAL_ERROR "Lua 5.1 not found: neither lua5.1.pc nor lua.pc (set PKG_CONFIG_PATH)")
  endif()
  if(LUA51_VERSION VERSION_LESS 5.1 OR NOT LUA51_VERSION VERSION_LESS 5.2)
    message(FATAL_ERROR "${LUA51_MODULE_NAME}.pc is Lua ${LUA51_VERSION}; the script dispatcher needs Lua 5.1")
  endif()
  message(STATUS "Lua ${LUA51_VERSION} from ${LUA51_MODULE_NAME}.pc")
endif()
