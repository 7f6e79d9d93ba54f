# Include half of the direction rule (see KcapDirection.cmake):
#   cmake -DROOT=<source dir> "-DPRODUCTS=sdk;driver;..." -P CheckDirection.cmake
# Fails when a product source includes a header of a stand-in's
# implementation. Tests, fuzz targets and benchmarks may.
set(_forbidden
  "kcap/pcie/"      # PCIe hardware model
  "kcap/sim/"       # shared memory, registry and socket plumbing of the virtual PC
  "kcap/kmdf/"      # kernel host of the KMDF stand-in
  "kcap/platform/"  # platform start-up
  "boardmodels/"    # device models of the board's Linux
  "coreipc/"        # inter-processor kernel stand-in
  "cores/"          # emulated M3 and DSP cores
  "usbdiosim/"      # USB module simulator
)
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
        string(FIND "${_path}" "${_x}" _pos)
        if(_pos EQUAL 0)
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
