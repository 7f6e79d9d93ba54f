# Runs both halves of the direction check on the project beside this file:
#   cmake -DSOURCE=<project> -DWORK=<folder> -DMODULES=<cmake folder>
#         -DGENERATOR=<generator> -DCXX=<compiler> -P check_direction.cmake
# The clean layout must pass; the transitive links (LAYOUT=transitive) and
# the stand-in include (board/) must be refused, each with the path it took.
cmake_minimum_required(VERSION 3.25)

set(_failures "")

# expect(NAME PASS|REFUSE RC OUTPUT [needle ...])
function(expect name want rc output)
  if(want STREQUAL "PASS" AND NOT rc EQUAL 0)
    set(_failures "${_failures}${name}: refused, expected to pass:\n${output}\n" PARENT_SCOPE)
    return()
  endif()
  if(want STREQUAL "REFUSE")
    if(rc EQUAL 0)
      set(_failures "${_failures}${name}: passed, expected to be refused\n" PARENT_SCOPE)
      return()
    endif()
    # The message names each offending path (CMake may wrap lines: compare
    # with white space folded).
    string(REGEX REPLACE "[ \t\r\n]+" " " _folded "${output}")
    foreach(_needle IN LISTS ARGN)
      string(FIND "${_folded}" "${_needle}" _pos)
      if(_pos LESS 0)
        set(_failures "${_failures}${name}: refused without naming \"${_needle}\":\n${output}\n" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  message(STATUS "${name}: ${want} as expected")
endfunction()

# Link half: the project configured with one layout of its links.
function(configure layout out_rc out_output)
  set(_dir "${WORK}/${layout}")
  file(REMOVE_RECURSE "${_dir}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${_dir}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
            "-DKCAP_CMAKE_DIR=${MODULES}" "-DLAYOUT=${layout}"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} "${_rc}" PARENT_SCOPE)
  set(${out_output} "${_out}${_err}" PARENT_SCOPE)
endfunction()

configure(clean _rc _out)
expect("links, clean layout" PASS "${_rc}" "${_out}")
configure(transitive _rc _out)
expect("links through a platform interface and a product" REFUSE "${_rc}" "${_out}"
  "kcap_driver -> kcap_kmdf -> kcap_pcie"
  "kcap_sdk -> kcap_device -> kcap_win32 -> kcap_vm")

# Include half: the product folders checked as the build step checks them.
function(check_includes products out_rc out_output)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${SOURCE}" "-DPRODUCTS=${products}" -P "${MODULES}/CheckDirection.cmake"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} "${_rc}" PARENT_SCOPE)
  set(${out_output} "${_out}${_err}" PARENT_SCOPE)
endfunction()

check_includes("sdk;driver" _rc _out)
expect("includes of the platform's interfaces" PASS "${_rc}" "${_out}")
check_includes("sdk;driver;board" _rc _out)
expect("include of a stand-in header" REFUSE "${_rc}" "${_out}"
  "board/src/main.cpp: #include stamp/stamp.h")

if(_failures)
  message(FATAL_ERROR "direction check:\n${_failures}")
endif()
