# The direction rule: products (sdk, driver, board, soc, media, controlcenter)
# build on their own code, the contracts of other products and the
# platform's own interfaces; the stand-ins under platform/ implement those
# interfaces and never become part of a product except through the platform
# start-up that the Linux build adds to a board-side program.
#
# Two halves:
#  - links, checked when the project is configured: what a product target
#    links, directly or through the targets it links, is products and the
#    platform-interface targets below, nothing else of platform/; the
#    platform start-up is where a board-side program takes its stand-ins, so
#    the walk does not go past it;
#  - includes, checked at every build by the kcap_direction_check target
#    (cmake/CheckDirection.cmake): no product source includes a header of a
#    stand-in's implementation.
# Tests, fuzz targets and benchmarks (in tests/, fuzz/ and bench/ folders) may
# use stand-ins.

set(_KCAP_DIRECTION_DIR ${CMAKE_CURRENT_LIST_DIR})

set(KCAP_PRODUCT_FOLDERS sdk driver board soc media controlcenter)

# Targets of platform/ that are the platform's own interface: Win32 and KMDF
# names, the board seam, the signal-processing primitives, and the platform
# start-up of board-side programs.
set(KCAP_PLATFORM_INTERFACES kcap_win32 kcap_kmdf kcap_boardsys kcap_ipp kcap_board_startup)
# The platform start-up: it brings the board's stand-ins into the program
# that links it.
set(KCAP_PLATFORM_STARTUP kcap_board_startup)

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

# The project target a link item names (aliases resolved), or "" for a
# library of the system, an imported target or a generator expression.
function(_kcap_link_target item out)
  set(_t "")
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  if(TARGET "${item}")
    get_target_property(_aliased "${item}" ALIASED_TARGET)
    if(_aliased)
      set(item ${_aliased})
    endif()
    get_target_property(_imported "${item}" IMPORTED)
    if(NOT _imported)
      set(_t ${item})
    endif()
  endif()
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

# The stand-ins that target carries: every path "target -> ... -> stand-in"
# through its own links and, from there on, what each linked target passes
# to those that link it (a static library's private links included).
function(_kcap_carried_standins target out)
  get_target_property(_links ${target} LINK_LIBRARIES)
  get_target_property(_ilinks ${target} INTERFACE_LINK_LIBRARIES)
  set(_queue "")
  foreach(_l IN LISTS _links _ilinks)
    _kcap_link_target("${_l}" _t)
    if(_t)
      list(APPEND _queue "${target}|${_t}")
    endif()
  endforeach()
  set(_seen "")
  set(_bad "")
  while(_queue)
    list(POP_FRONT _queue _entry)
    string(REGEX REPLACE "^.*\\|" "" _t "${_entry}")
    if(_t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    string(REPLACE "|" " -> " _path "${_entry}")
    _kcap_target_role(${_t} _role)
    if(_role STREQUAL "standin" AND NOT _t IN_LIST KCAP_PLATFORM_INTERFACES)
      list(APPEND _bad "${_path}")
    endif()
    if(_t IN_LIST KCAP_PLATFORM_STARTUP)
      continue()
    endif()
    get_target_property(_next ${_t} INTERFACE_LINK_LIBRARIES)
    foreach(_l IN LISTS _next)
      _kcap_link_target("${_l}" _n)
      if(_n)
        list(APPEND _queue "${_entry}|${_n}")
      endif()
    endforeach()
  endwhile()
  set(${out} "${_bad}" PARENT_SCOPE)
endfunction()

function(kcap_check_direction)
  _kcap_targets_below(${CMAKE_SOURCE_DIR} _all)
  set(_bad "")
  foreach(_t IN LISTS _all)
    _kcap_target_role(${_t} _role)
    if(NOT _role STREQUAL "product")
      continue()
    endif()
    _kcap_carried_standins(${_t} _carried)
    list(APPEND _bad ${_carried})
  endforeach()
  if(_bad)
    list(JOIN _bad "\n  " _msg)
    message(FATAL_ERROR "direction rule: product targets link stand-ins:\n  ${_msg}\n"
      "Products link only products and the platform interfaces (${KCAP_PLATFORM_INTERFACES}); "
      "a stand-in is linked by the program or test that hosts it.")
  endif()

  add_custom_target(kcap_direction_check ALL
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} "-DPRODUCTS=${KCAP_PRODUCT_FOLDERS}"
            -P ${_KCAP_DIRECTION_DIR}/CheckDirection.cmake
    COMMENT "Checking that products include no stand-in header"
    VERBATIM)
endfunction()
