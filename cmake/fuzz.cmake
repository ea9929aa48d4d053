# add_fuzz_target(NAME SOURCES a.c b.cpp ... [INCLUDES dirs...] [LIBS libs...]
#                 [DEFINES defs...] [SECONDS n] [MAX_LEN n] [SEEDS dirs...] [DICT file])
# Builds a libFuzzer binary with ASan/UBSan into build/fuzz/bin and registers a ctest
# that runs it for a bounded time (default 20 s).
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
  cmake_parse_arguments(F "" "SECONDS;MAX_LEN;DICT" "SOURCES;INCLUDES;LIBS;DEFINES;SEEDS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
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
  set(options -timeout=10 -rss_limit_mb=1024)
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
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} ${options} -print_final_stats=1
            ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
  # one line per target: name, binary, options, corpus, seed directories (tab separated)
  list(JOIN options " " options_text)
  list(JOIN seeds " " seeds_text)
  file(APPEND ${FUZZ_TARGET_LIST}
    "${name}\t${CMAKE_BINARY_DIR}/bin/${name}\t${options_text}\t${corpus}\t${seeds_text}\n")
endfunction()
