# The direction rule: products (sdk, driver, board, soc, media, controlcenter)
# build on their own code, the contracts of other products and the
# platform's own interfaces; the stand-ins under platform/ implement those
# interfaces and never become part of a product except through the platform
# start-up that the Linux build adds to a board-side program.
#
# Two halves:
#  - links, checked when the project is configured: a product target may link
#    product targets and the platform-interface targets below, nothing else
#    of platform/;
#  - includes, checked at every build by the kcap_direction_check target
#    (cmake/CheckDirection.cmake): no product source includes a header of a
#    stand-in's implementation.
# Tests, fuzz targets and benchmarks (in tests/, fuzz/ and bench/ folders) may
# use stand-ins.

set(KCAP_PRODUCT_FOLDERS sdk driver board soc media controlcenter)

# Targets of platform/ that are the platform's own interface: Win32 and KMDF
# names, the board seam, the signal-processing primitives, and the platform
# start-up of board-side programs.
set(KCAP_PLATFORM_INTERFACES kcap_win32 kcap_kmdf kcap_boardsys kcap_ipp kcap_board_startup)

function(_kcap_targets_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subdirs)
    _kcap_targets_below(${_s} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# "product", "standin", "test" or "" (tools, tests/ and bench/ at the top).
function(_kcap_target_role target out)
  get_target_property(_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_dir})
  set(_role "")
  # A target whose sources all lie in tests/, fuzz/ or bench/ folders (or are
  # the corpus-replay main) is a test, wherever its CMakeLists.txt is.
  get_target_property(_type ${target} TYPE)
  set(_testsrc FALSE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_srcs ${target} SOURCES)
    if(_srcs)
      set(_testsrc TRUE)
      foreach(_s IN LISTS _srcs)
        if(NOT _s MATCHES "(^|/)(tests|fuzz|bench)/" AND NOT _s STREQUAL "${KCAP_FUZZ_REPLAY_MAIN}")
          set(_testsrc FALSE)
        endif()
      endforeach()
    endif()
  endif()
  if(_testsrc OR _rel MATCHES "(^|/)(tests|fuzz|bench)(/|$)")
    set(_role test)
  elseif(_rel MATCHES "^platform(/|$)")
    set(_role standin)
  else()
    foreach(_p IN LISTS KCAP_PRODUCT_FOLDERS)
      if(_rel MATCHES "^${_p}(/|$)")
        set(_role product)
      endif()
    endforeach()
  endif()
  set(${out} ${_role} PARENT_SCOPE)
endfunction()

function(kcap_check_direction)
  _kcap_targets_below(${CMAKE_SOURCE_DIR} _all)
  set(_bad "")
  foreach(_t IN LISTS _all)
    _kcap_target_role(${_t} _role)
    if(NOT _role STREQUAL "product")
      continue()
    endif()
    get_target_property(_links ${_t} LINK_LIBRARIES)
    get_target_property(_ilinks ${_t} INTERFACE_LINK_LIBRARIES)
    foreach(_l IN LISTS _links _ilinks)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _l "${_l}")
      if(NOT TARGET "${_l}")
        continue()
      endif()
      get_target_property(_aliased "${_l}" ALIASED_TARGET)
      if(_aliased)
        set(_l ${_aliased})
      endif()
      get_target_property(_imported "${_l}" IMPORTED)
      if(_imported)
        continue()
      endif()
      _kcap_target_role(${_l} _lrole)
      if(_lrole STREQUAL "standin" AND NOT _l IN_LIST KCAP_PLATFORM_INTERFACES)
        list(APPEND _bad "${_t} -> ${_l}")
      endif()
    endforeach()
  endforeach()
  if(_bad)
    list(JOIN _bad "\n  " _msg)
    message(FATAL_ERROR "direction rule: product targets link stand-ins:\n  ${_msg}\n"
      "Products link only products and the platform interfaces (${KCAP_PLATFORM_INTERFACES}).")
  endif()

  add_custom_target(kcap_direction_check ALL
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} "-DPRODUCTS=${KCAP_PRODUCT_FOLDERS}"
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckDirection.cmake
    COMMENT "Checking that products include no stand-in header"
    VERBATIM)
endfunction()
