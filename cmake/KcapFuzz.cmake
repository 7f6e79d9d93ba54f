# libFuzzer targets and the replay of their corpora.
#
# kcap_fuzz_target(name SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINES ...]
#                  [CORPUS dir] [LABELS ...] [MAX_LEN n])
#
# Every build (with tests) gets <name>_replay, the same sources with a main that
# runs each file of the corpus (default fuzz/corpus beside the caller) through
# the target once, and the CTest test <name>_corpus that runs it: a fixed fault
# stays fixed, no clang needed.
#
# A build configured with -DKCAP_FUZZ=ON (clang only) compiles everything with
# the fuzzer's coverage and the address and undefined-behaviour sanitizers and
# adds the libFuzzer program <name>; scripts/fuzz builds and runs them all.
option(KCAP_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(KCAP_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/KcapFuzzReplay.cpp)

if(KCAP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KCAP_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  if(KCAP_SANITIZE)
    message(FATAL_ERROR "KCAP_FUZZ brings its own sanitizers: leave KCAP_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
  # The list of fuzz targets: "name|corpus|max_len" each, for scripts/fuzz.
  set(KCAP_FUZZ_LIST_FILE ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
  file(WRITE ${KCAP_FUZZ_LIST_FILE} "")
endif()

function(kcap_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS;MAX_LEN" "SOURCES;LIBS;INCLUDES;DEFINES;LABELS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 4096)
  endif()
  set(_targets)
  if(KCAP_BUILD_TESTS)
    add_executable(${name}_replay ${A_SOURCES} ${KCAP_FUZZ_REPLAY_MAIN})
    list(APPEND _targets ${name}_replay)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${A_CORPUS})
    # A parser's replay is among the tests a sanitizer run takes first where its folder is
    # (the parsers' folders are; the thread checker takes some of them later).
    set(_labels fuzz sanitize ${A_LABELS})
    kcap_sanitize_first(_first)
    if(_first)
      list(APPEND _labels sanitize-first)
    endif()
    list(REMOVE_DUPLICATES _labels)
    set_tests_properties(${name}_corpus PROPERTIES LABELS "${_labels}" TIMEOUT 600)
  endif()
  if(KCAP_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    list(APPEND _targets ${name})
    file(APPEND ${KCAP_FUZZ_LIST_FILE} "${name}|${A_CORPUS}|${A_MAX_LEN}\n")
  endif()
  foreach(_t IN LISTS _targets)
    kcap_warnings(${_t})
    if(A_LIBS)
      target_link_libraries(${_t} PRIVATE ${A_LIBS})
    endif()
    if(A_INCLUDES)
      target_include_directories(${_t} PRIVATE ${A_INCLUDES})
    endif()
    if(A_DEFINES)
      target_compile_definitions(${_t} PRIVATE ${A_DEFINES})
    endif()
  endforeach()
endfunction()
