# Shared build settings and helpers for every target of the project.

# Our own code is compiled with the common warnings; KCAP_WERROR makes them errors.
set(KCAP_WARNING_FLAGS -Wall -Wextra)
if(KCAP_WERROR)
  list(APPEND KCAP_WARNING_FLAGS -Werror)
endif()
function(kcap_warnings target)
  target_compile_options(${target} PRIVATE ${KCAP_WARNING_FLAGS})
  # Instrumented code defeats the compiler's flow analysis: it reports
  # "may be used uninitialized" inside the standard library's regex and
  # function templates. The plain build keeps the warning.
  if(KCAP_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# Test code is compiled with less optimization than the product in the
# optimized build types: the test programs build in far less time and still
# run the product's code as the build type makes it. Empty keeps the build
# type's level for tests too.
set(KCAP_TEST_OPTIMIZE "-O1" CACHE STRING "Optimization of test code in Release and RelWithDebInfo builds")
# kcap_test_code(target): compiles the target as test code.
function(kcap_test_code target)
  if(KCAP_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:${KCAP_TEST_OPTIMIZE}>)
  endif()
endfunction()
# Test programs share one precompiled header of the test framework's headers,
# which are most of what a test file compiles. Its target is compiled as a
# test program is, so that every test program can use it.
option(KCAP_TEST_PCH "Precompile the test framework's headers for the test programs" ON)
function(kcap_test_pch target)
  if(NOT KCAP_TEST_PCH)
    return()
  endif()
  if(NOT TARGET kcap_test_pch)
    add_executable(kcap_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/KcapTestPch.cpp)
    kcap_warnings(kcap_test_pch)
    kcap_test_code(kcap_test_pch)
    target_link_libraries(kcap_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    target_precompile_headers(kcap_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    kcap_test_pch_flags(kcap_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM kcap_test_pch)
  kcap_test_pch_flags(${target})
endfunction()
# Macros the system headers test must be the same for the header and each
# user: the toolkit's flags set these two for the programs that use it
# (-pthread defines _REENTRANT; the file offset size is 64 bits already on
# 64-bit systems), so every test program gets them.
function(kcap_test_pch_flags target)
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# kcap_in_test_folder(out): whether the current folder holds tests (tests/ or
# a folder below one).
function(kcap_in_test_folder out)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if("/${_rel}/" MATCHES "/tests/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The sanitizer a build runs under, for kcap_test's SANITIZE_SKIP.
set(KCAP_SANITIZER "")
if(KCAP_SANITIZE)
  if(KCAP_SANITIZE STREQUAL "address")
    set(_san -fsanitize=address -fno-omit-frame-pointer)
    set(KCAP_SANITIZER address)
  elseif(KCAP_SANITIZE STREQUAL "address,undefined")
    set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    set(KCAP_SANITIZER address)
  elseif(KCAP_SANITIZE STREQUAL "undefined")
    set(_san -fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    set(KCAP_SANITIZER undefined)
  elseif(KCAP_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread)
    set(KCAP_SANITIZER thread)
  else()
    message(FATAL_ERROR "KCAP_SANITIZE must be address, \"address,undefined\", undefined or thread")
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# kcap_folder_wanted(path out): whether KCAP_ONLY (empty: everything) asks for the
# folder at path: an entry names it, one of its parents, or one of its sub-folders.
function(kcap_folder_wanted path out)
  set(_keep FALSE)
  if(NOT KCAP_ONLY)
    set(_keep TRUE)
  endif()
  foreach(only IN LISTS KCAP_ONLY)
    string(FIND "${path}/" "${only}/" _down)
    string(FIND "${only}/" "${path}/" _up)
    if(_down EQUAL 0 OR _up EQUAL 0)
      set(_keep TRUE)
    endif()
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

# kcap_sanitize_first(out): whether the current folder's tests are among those
# a sanitizer run takes first (label "sanitize-first"): the folders that
# KCAP_SANITIZE_FIRST (KCAP_SANITIZE_FIRST_THREAD in a thread checker's build)
# names and their sub-folders.
function(kcap_sanitize_first out)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_first FALSE)
  set(_folders ${KCAP_SANITIZE_FIRST})
  if(KCAP_SANITIZER STREQUAL "thread")
    set(_folders ${KCAP_SANITIZE_FIRST_THREAD})
  endif()
  foreach(_f IN LISTS _folders)
    string(FIND "${_rel}/" "${_f}/" _at)
    if(_at EQUAL 0)
      set(_first TRUE)
    endif()
  endforeach()
  set(${out} ${_first} PARENT_SCOPE)
endfunction()

# kcap_library(name [STATIC|SHARED] SOURCES ... [PUBLIC_INCLUDE dirs] [LIBS ...])
function(kcap_library name)
  cmake_parse_arguments(A "STATIC;SHARED" "" "SOURCES;PUBLIC_INCLUDE;LIBS;PRIVATE_LIBS;DEFINES" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  kcap_warnings(${name})
  kcap_in_test_folder(_test_code)
  if(_test_code)
    kcap_test_code(${name})
  endif()
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  if(A_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_LIBS})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  endif()
endfunction()

# kcap_executable(name SOURCES ... [LIBS ...])
function(kcap_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kcap_warnings(${name})
  kcap_in_test_folder(_test_code)
  if(_test_code)
    kcap_test_code(${name})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
endfunction()

# kcap_test(name SOURCES ... [LIBS ...] [INCLUDES ...] [LABELS ...] [TIMEOUT s]
#           [PROCESSORS n] [SANITIZE_SKIP address|thread|all ...])
# A GoogleTest executable; every test case becomes a CTest test with the labels.
# Every test also carries the label "sanitize", which the sanitizer runs take,
# unless SANITIZE_SKIP says all, and "sanitize-first" in the folders that
# KCAP_SANITIZE_FIRST names; a sanitizer build leaves out a test that skips its
# sanitizer ("address" stands for the address and undefined-behaviour build).
function(kcap_test name)
  if(NOT KCAP_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;INCLUDES;LABELS;SANITIZE_SKIP" ${ARGN})
  foreach(_skip IN LISTS A_SANITIZE_SKIP)
    if(NOT _skip MATCHES "^(address|thread|all)$")
      message(FATAL_ERROR "kcap_test(${name}): SANITIZE_SKIP takes address, thread or all, not ${_skip}")
    endif()
  endforeach()
  if(KCAP_SANITIZER AND ("all" IN_LIST A_SANITIZE_SKIP OR KCAP_SANITIZER IN_LIST A_SANITIZE_SKIP))
    return()
  endif()
  list(REMOVE_ITEM A_LABELS sanitize sanitize-first)
  if(NOT "all" IN_LIST A_SANITIZE_SKIP)
    list(APPEND A_LABELS sanitize)
    kcap_sanitize_first(_first)
    if(_first)
      list(APPEND A_LABELS sanitize-first)
    endif()
  endif()
  add_executable(${name} ${A_SOURCES})
  kcap_warnings(${name})
  kcap_test_code(${name})
  kcap_test_pch(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # A test program with the board start-up names a board root of its own
  # before the start-up runs; tests/board checks that none reads the user's.
  if("kcap_board_startup" IN_LIST A_LIBS)
    target_link_libraries(${name} PRIVATE kcap_board_startup_test_root)
    set_property(GLOBAL APPEND PROPERTY KCAP_BOARD_STARTUP_TESTS ${name})
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests that run board programs or the emulated cores keep several
  # processors busy: a folder says how many with KCAP_TEST_PROCESSORS, so
  # that ctest -j N does not run more of them at once than the machine holds.
  if(NOT A_PROCESSORS AND KCAP_TEST_PROCESSORS)
    set(A_PROCESSORS ${KCAP_TEST_PROCESSORS})
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  # Instrumented by the address checker, each of those processes takes two to
  # three times the processor time, and the board's specified reply time-outs
  # stay as they are: such a test counts twice.
  if(KCAP_SANITIZER STREQUAL "address" AND A_PROCESSORS GREATER 1)
    math(EXPR A_PROCESSORS "${A_PROCESSORS} * 2")
  endif()
  gtest_discover_tests(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS} DISCOVERY_TIMEOUT 60)
  if(A_LABELS)
    # Labels are set once the tests are discovered: a list given to the
    # discovery loses its separators on the way.
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
  endif()
endfunction()

# kcap_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program.
function(kcap_bench name)
  if(NOT KCAP_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kcap_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# kcap_add_subdirectories([folder ...])
# Adds each named sub-folder of the current folder that has a CMakeLists.txt,
# in the order given (dependency order); without names, every such sub-folder
# in name order. Folders that KCAP_ONLY leaves out are skipped.
function(kcap_add_subdirectories)
  set(_dirs ${ARGN})
  if(NOT _dirs)
    file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _dirs)
  endif()
  foreach(_d IN LISTS _dirs)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
    kcap_folder_wanted(${_rel} _keep)
    if(_keep AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_d} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()

# kcap_add_tests(): the current folder's tests/ sub-folder, when tests are built.
function(kcap_add_tests)
  if(KCAP_BUILD_TESTS)
    kcap_add_subdirectories(tests)
  endif()
endfunction()

# The Boost libraries of the host library: logging, threads, files and time.
set(KCAP_BOOST_HOST_COMPONENTS log log_setup thread filesystem date_time chrono system)

# kcap_boost(<var> [component ...])
# Finds the Boost components (default: KCAP_BOOST_HOST_COMPONENTS) for the
# current folder and sets <var> to their targets, Boost::<component> each.
function(kcap_boost var)
  set(_components ${ARGN})
  if(NOT _components)
    set(_components ${KCAP_BOOST_HOST_COMPONENTS})
  endif()
  find_package(Boost REQUIRED COMPONENTS ${_components})
  list(TRANSFORM _components PREPEND "Boost::" OUTPUT_VARIABLE _targets)
  set(${var} ${_targets} PARENT_SCOPE)
endfunction()
