# add_fuzz_target(NAME SOURCES a.c b.cpp ... [INCLUDES dirs...] [LIBS libs...]
#                 [DEFINES defs...] [SECONDS n] [MAX_LEN n] [SEEDS dirs...] [DICT file]
#                 [OPTIONS libFuzzer options...])
# Builds a libFuzzer binary with ASan/UBSan into build/fuzz/bin and registers a ctest
# that runs it for a bounded time.
#
# The time of those short runs (make test) comes from one budget: FUZZ_BUDGET
# seconds in all (700), what they may take on the machine of CI, 2 cores, where
# scripts/test-all.sh runs them one at a time beside the system and VM suites. Every
# run costs FUZZ_RUN_START seconds (2) beyond its fuzzing: the start, the reading of
# its seeds and corpus, the leak check at its end (1 to 1.5 s measured on a loaded
# machine), so those come off the budget first. A target given SECONDS keeps them;
# the others share the rest of the budget equally, each at least FUZZ_FLOOR seconds
# (10), below which a run finds little beyond its seeds. More targets make each run shorter, not make test longer, until the floor
# is reached (then the configure step says so). fuzz_register_tests(), called once
# after every add_fuzz_target, divides the budget and adds the tests. make fuzz-long
# sets its own time and runs (FUZZ_SECONDS, FUZZ_RUNS).
#
# Inputs of a target, found by name in the directory that declares it:
#   seeds/NAME/    checked-in seed inputs (read only; more dirs with SEEDS)
#   NAME.dict      libFuzzer dictionary of the format's keywords (or DICT file)
# Neither need exist. The working corpus is build/fuzz/corpus/NAME; the short runs
# of make test, make fuzz-long and make fuzz-coverage all start from the seeds and
# that corpus. Every target is listed in build/fuzz/fuzz-targets.txt for them.
#
# With FUZZ_COVERAGE the same targets are built with source coverage instead of the
# sanitizers, to replay the corpora (make fuzz-coverage).
set(FUZZ_BUDGET 700 CACHE STRING "seconds of fuzzing for all short runs of make test together")
set(FUZZ_FLOOR 10 CACHE STRING "least seconds of one target's short run")
set(FUZZ_RUN_START 2 CACHE STRING "seconds one short run takes beyond its fuzzing")
if(FUZZ_COVERAGE)
  set(FUZZ_FLAGS -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping -g -O0)
  set(FUZZ_LINK_FLAGS -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping)
else()
  set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)
  set(FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
endif()
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(FUZZ_TARGET_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${FUZZ_TARGET_LIST} "")

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;MAX_LEN;DICT" "SOURCES;INCLUDES;LIBS;DEFINES;SEEDS;OPTIONS" ${ARGN})
  get_property(registered GLOBAL PROPERTY FUZZ_TESTS_REGISTERED)
  if(registered)
    message(FATAL_ERROR "add_fuzz_target(${name}) after fuzz_register_tests(): it would miss its share of the budget")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${FUZZ_LINK_FLAGS})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})

  set(seeds "")
  foreach(dir ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name} ${F_SEEDS})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(IS_DIRECTORY ${dir})
      list(APPEND seeds ${dir})
    endif()
  endforeach()
  set(options -timeout=10 -rss_limit_mb=1024 ${F_OPTIONS})
  if(F_MAX_LEN)
    list(APPEND options -max_len=${F_MAX_LEN})
  endif()
  if(NOT F_DICT AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    set(F_DICT ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  endif()
  if(F_DICT)
    get_filename_component(F_DICT ${F_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND options -dict=${F_DICT})
  endif()
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  # the first directory is where libFuzzer adds what it finds; the seeds stay as they are
  set_property(GLOBAL APPEND PROPERTY FUZZ_TARGETS ${name})
  set_property(GLOBAL PROPERTY FUZZ_${name}_SECONDS "${F_SECONDS}")
  set_property(GLOBAL PROPERTY FUZZ_${name}_ARGS ${options} -print_final_stats=1 ${corpus} ${seeds})
  set_property(GLOBAL PROPERTY FUZZ_${name}_DIR ${CMAKE_CURRENT_BINARY_DIR})
  # one line per target: name, binary, options, corpus, seed directories (tab separated)
  list(JOIN options " " options_text)
  list(JOIN seeds " " seeds_text)
  file(APPEND ${FUZZ_TARGET_LIST}
    "${name}\t${CMAKE_BINARY_DIR}/bin/${name}\t${options_text}\t${corpus}\t${seeds_text}\n")
endfunction()

# Adds the short run of every target, with its share of FUZZ_BUDGET.
function(fuzz_register_tests)
  set_property(GLOBAL PROPERTY FUZZ_TESTS_REGISTERED TRUE)
  get_property(names GLOBAL PROPERTY FUZZ_TARGETS)
  set(fixed 0)
  set(shared 0)
  foreach(name ${names})
    get_property(seconds GLOBAL PROPERTY FUZZ_${name}_SECONDS)
    if(seconds)
      math(EXPR fixed "${fixed} + ${seconds}")
    else()
      math(EXPR shared "${shared} + 1")
    endif()
  endforeach()
  list(LENGTH names count)
  math(EXPR starts "${count} * ${FUZZ_RUN_START}")
  set(each ${FUZZ_FLOOR})
  if(shared GREATER 0)
    math(EXPR each "(${FUZZ_BUDGET} - ${starts} - ${fixed}) / ${shared}")
    if(each LESS FUZZ_FLOOR)
      set(each ${FUZZ_FLOOR})
    endif()
  endif()
  math(EXPR total "${starts} + ${fixed} + ${shared} * ${each}")
  message(STATUS "fuzz: ${count} targets, ${each} s each (${fixed} s set by targets) and "
    "${FUZZ_RUN_START} s to start and end each, ${total} s in all; budget ${FUZZ_BUDGET} s")
  if(total GREATER FUZZ_BUDGET)
    message(WARNING "fuzz: the short runs take ${total} s, more than FUZZ_BUDGET (${FUZZ_BUDGET} s): "
      "every run is at its floor of ${FUZZ_FLOOR} s")
  endif()
  foreach(name ${names})
    get_property(seconds GLOBAL PROPERTY FUZZ_${name}_SECONDS)
    get_property(args GLOBAL PROPERTY FUZZ_${name}_ARGS)
    get_property(dir GLOBAL PROPERTY FUZZ_${name}_DIR)
    if(NOT seconds)
      set(seconds ${each})
    endif()
    add_test(NAME fuzz.${name} COMMAND ${CMAKE_BINARY_DIR}/bin/${name} -max_total_time=${seconds} ${args}
      WORKING_DIRECTORY ${dir})
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
