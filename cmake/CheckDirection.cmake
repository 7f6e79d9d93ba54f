# Include half of the direction rule (see KcapDirection.cmake):
#   cmake -DROOT=<source dir> "-DPRODUCTS=sdk;driver;..." -P CheckDirection.cmake
# Fails when a product source includes a header of a stand-in's
# implementation. Tests, fuzz targets and benchmarks may.
#
# The stand-ins' headers are found under ROOT/platform: every include/ folder
# there holds header folders (below kcap/, the project's shared prefix, one
# level deeper) and loose headers. All of them belong to stand-ins except the
# platform's own interfaces below.

cmake_minimum_required(VERSION 3.25)

# Header folders of the platform's interfaces: the board seam, the
# signal-processing primitives.
set(_interface_folders "boardsys/" "ipp/")
# Include folders whose loose headers are the platform's names: Win32, KMDF.
set(_interface_dirs "platform/win32/include" "platform/kmdf/include")

# Stand-ins outside platform/: the USB module simulator of the tools.
set(_forbidden "usbdiosim/")
file(GLOB_RECURSE _include_dirs LIST_DIRECTORIES true "${ROOT}/platform/*")
list(FILTER _include_dirs INCLUDE REGEX "/include$")
foreach(_dir IN LISTS _include_dirs)
  if(NOT IS_DIRECTORY "${_dir}")
    continue()
  endif()
  file(RELATIVE_PATH _reldir "${ROOT}" "${_dir}")
  if(_reldir MATCHES "(^|/)(tests|fuzz|bench)/")
    continue()
  endif()
  file(GLOB _entries RELATIVE "${_dir}" LIST_DIRECTORIES true "${_dir}/*")
  foreach(_e IN LISTS _entries)
    if(IS_DIRECTORY "${_dir}/${_e}")
      if(_e STREQUAL "kcap")
        file(GLOB _subs RELATIVE "${_dir}" LIST_DIRECTORIES true "${_dir}/kcap/*")
        foreach(_s IN LISTS _subs)
          if(IS_DIRECTORY "${_dir}/${_s}")
            list(APPEND _forbidden "${_s}/")
          else()
            list(APPEND _forbidden "${_s}")
          endif()
        endforeach()
      elseif(NOT "${_e}/" IN_LIST _interface_folders)
        list(APPEND _forbidden "${_e}/")
      endif()
    elseif(NOT _reldir IN_LIST _interface_dirs)
      list(APPEND _forbidden "${_e}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _forbidden)
if(NOT _include_dirs)
  message(FATAL_ERROR "direction rule: no include folders found below ${ROOT}/platform")
endif()

set(_bad "")
foreach(_p IN LISTS PRODUCTS)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false
       "${ROOT}/${_p}/*.h" "${ROOT}/${_p}/*.hpp" "${ROOT}/${_p}/*.c" "${ROOT}/${_p}/*.cpp")
  foreach(_f IN LISTS _files)
    file(RELATIVE_PATH _rel "${ROOT}" "${_f}")
    if(_rel MATCHES "(^|/)(tests|fuzz|bench)/")
      continue()
    endif()
    file(STRINGS "${_f}" _incs REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_i IN LISTS _incs)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" _path "${_i}")
      foreach(_x IN LISTS _forbidden)
        if(_x MATCHES "/$")
          string(FIND "${_path}" "${_x}" _pos)
          set(_hit FALSE)
          if(_pos EQUAL 0)
            set(_hit TRUE)
          endif()
        else()
          string(COMPARE EQUAL "${_path}" "${_x}" _hit)
        endif()
        if(_hit)
          list(APPEND _bad "${_rel}: #include ${_path}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _msg)
  message(FATAL_ERROR "direction rule: product sources include stand-in headers:\n  ${_msg}\n"
    "Products include their own headers, other products' contracts and the platform's own interfaces.")
endif()
