# The date of the sources in seconds since 1970 (UTC), for what a build
# stamps with a date (the driver package's date): SOURCE_DATE_EPOCH when it
# is set, else the date of the last commit when the source folder is the top
# of a git checkout, else a fixed date. The same sources give the same date,
# so configuring again rebuilds nothing.
#
#   include(SourceDate.cmake)  kcap_source_date(<variable> <source folder>)
#   cmake -DSOURCE_DIR=<folder> -P SourceDate.cmake   prints the date
set(KCAP_SOURCE_DATE_FALLBACK 1704067200)  # 2024-01-01 00:00:00 UTC

function(kcap_source_date out dir)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(date "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT date MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${date}': it needs a number of seconds since 1970")
    endif()
    set(${out} ${date} PARENT_SCOPE)
    return()
  endif()
  set(date ${KCAP_SOURCE_DATE_FALLBACK})
  find_program(KCAP_GIT git)
  if(KCAP_GIT)
    # Only the folder's own checkout counts, not one it happens to lie in.
    execute_process(COMMAND ${KCAP_GIT} -C ${dir} rev-parse --show-toplevel
      OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(want ${dir} REALPATH)
    if(rc EQUAL 0)
      get_filename_component(top "${top}" REALPATH)
    endif()
    if(rc EQUAL 0 AND top STREQUAL want)
      execute_process(COMMAND ${KCAP_GIT} -C ${dir} log -1 --format=%ct
        OUTPUT_VARIABLE last RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND last MATCHES "^[0-9]+$")
        set(date ${last})
      endif()
    endif()
  endif()
  set(${out} ${date} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<folder> -P SourceDate.cmake")
  endif()
  kcap_source_date(_date ${SOURCE_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${_date})
endif()
