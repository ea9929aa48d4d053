# User-space unit tests for kernel-module logic.
#
# A module keeps its logic (tables, matching, parsing, text formats, packet
# building) in plain C files that include no kernel headers; its Kbuild links
# them into the module, and this function compiles the same files into a
# GoogleTest program:
#
#   include(${CMAKE_SOURCE_DIR}/tests/unit/modules/module_logic.cmake)
#   add_module_logic_test(threatblock_rules
#     SOURCES ${CMAKE_SOURCE_DIR}/modules/threatblock/rule_table.c
#     TESTS   rule_table_test.cc
#     [INCLUDES dir...] [DEFINES NAME=value...] [LIBS target...])
#
# The logic is compiled as the kernel compiles it (gnu11, -fno-strict-aliasing,
# the W=1 prototype warnings, warnings as errors) under ASan/UBSan, twice: with
# signed char as on x86 and with unsigned char as on the ARM routers, each run
# as its own ctest set (prefixes "<name>." and "<name>.uchar."). In user space
# the logic headers get their kernel types from modlogic_user.h (include dir
# added here): include <linux/types.h> under __KERNEL__ and "modlogic_user.h"
# otherwise, and wrap the declarations in extern "C" for the C++ tests.
set(MODULE_LOGIC_DIR ${CMAKE_CURRENT_LIST_DIR})

function(add_module_logic_test name)
  cmake_parse_arguments(A "" "" "SOURCES;TESTS;INCLUDES;DEFINES;LIBS" ${ARGN})
  if(NOT A_SOURCES OR NOT A_TESTS)
    message(FATAL_ERROR "add_module_logic_test(${name}): SOURCES and TESTS are required")
  endif()
  set(san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(SANITIZE STREQUAL "thread")
    set(san "") # ASan cannot join TSan; the module logic has no threads of its own
  endif()
  foreach(variant signed unsigned)
    if(variant STREQUAL "signed")
      set(target ${name})
      set(prefix "${name}.")
      set(charflag -fsigned-char)
    else()
      set(target ${name}_uchar)
      set(prefix "${name}.uchar.")
      set(charflag -funsigned-char)
    endif()
    add_library(${target}_logic STATIC ${A_SOURCES})
    target_include_directories(${target}_logic PUBLIC ${A_INCLUDES} ${MODULE_LOGIC_DIR}/include)
    target_compile_definitions(${target}_logic PUBLIC ${A_DEFINES})
    target_compile_options(${target}_logic PRIVATE -std=gnu11 -fno-strict-aliasing
      -Wmissing-prototypes -Wstrict-prototypes -Wold-style-definition
      -Wmissing-declarations -Wmissing-format-attribute -Wunused-but-set-variable
      -Wvla ${charflag} ${san})
    add_executable(${target} ${A_TESTS})
    target_compile_options(${target} PRIVATE ${charflag} ${san})
    target_link_options(${target} PRIVATE ${san})
    target_link_libraries(${target} PRIVATE ${target}_logic GTest::gtest_main ${A_LIBS})
    gtest_discover_tests(${target} TEST_PREFIX ${prefix})
  endforeach()
endfunction()
