# What cmake --install puts below its prefix, by component (each becomes a
# Debian package, cmake/KcapPackage.cmake):
#
#   sdk            lib/libkcap_sdk.so.<version> and its soname link; the
#                  library's Win32 layer in lib/kcap
#   sdk_dev        include/kcap/ (kcap_sdk.h and what it includes), the .so
#                  link, lib/pkgconfig/kcap_sdk.pc, lib/cmake/kcap_sdk/
#   tools          kcapsim, kcapinfo, kcaprecord, psrecord, psaudio, mfwusecase and
#                  usbdiosim in bin; kcapsim's files in lib/kcap: the boot
#                  images (firmware/), the stand-in board tools
#                  (board-tools/), the board's ALSA plugin and the board
#                  program the root filesystem image carries
#   controlcenter  kCAPControlCenter, the stand-in HID library it loads
#                  (lib/kcap/hidapi-standin) and its desktop entry
#
# Every path an installed file holds is relative to the file itself
# ($ORIGIN, ${pcfiledir}, the package's own folder): a moved prefix still
# works, and nothing refers to the build or source tree. Tests, benchmarks
# and fuzz targets are not installed.

# _kcap_relative(out from to): the path from folder `from` to `to`.
function(_kcap_relative out from to)
  file(RELATIVE_PATH _rel ${from} ${to})
  if(_rel STREQUAL "")
    set(_rel .)
  endif()
  set(${out} ${_rel} PARENT_SCOPE)
endfunction()

_kcap_relative(_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
_kcap_relative(_bin_to_files ${CMAKE_INSTALL_FULL_BINDIR} ${KCAP_INSTALL_FULL_FILESDIR})
_kcap_relative(_lib_to_files ${CMAKE_INSTALL_FULL_LIBDIR} ${KCAP_INSTALL_FULL_FILESDIR})
set(_hid_dir ${KCAP_INSTALL_FILESDIR}/hidapi-standin)

# The library: versioned file and soname link at run time, the plain .so
# link for the linker only in the development files.
if(TARGET kcap_sdk)
  set_property(TARGET kcap_sdk PROPERTY INSTALL_RPATH "$ORIGIN/${_lib_to_files}")
  install(TARGETS kcap_sdk EXPORT kcap_sdk_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk NAMELINK_COMPONENT sdk_dev)
  if(TARGET kcap_win32)
    install(TARGETS kcap_win32 LIBRARY DESTINATION ${KCAP_INSTALL_FILESDIR} COMPONENT sdk)
  endif()

  install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kcap COMPONENT sdk_dev
    FILES_MATCHING PATTERN "*.h")

  # pkg-config: the prefix is found from the .pc file's own folder.
  set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(WARNING "An absolute CMAKE_INSTALL_LIBDIR or CMAKE_INSTALL_INCLUDEDIR: kcap_sdk.pc names them as they are")
    set(KCAP_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(KCAP_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
    set(KCAP_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
  else()
    _kcap_relative(_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${_pc_dir} ${CMAKE_INSTALL_PREFIX})
    set(KCAP_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
    set(KCAP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(KCAP_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kcap_sdk.pc.in ${CMAKE_BINARY_DIR}/install/kcap_sdk.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/kcap_sdk.pc DESTINATION ${_pc_dir} COMPONENT sdk_dev)

  # The CMake package: find_package(kcap_sdk) gives kcap::sdk.
  include(CMakePackageConfigHelpers)
  set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kcap_sdk)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kcap_sdkConfig.cmake.in
    ${CMAKE_BINARY_DIR}/install/kcap_sdkConfig.cmake
    INSTALL_DESTINATION ${_cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/kcap_sdkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(EXPORT kcap_sdk_targets NAMESPACE kcap:: FILE kcap_sdkTargets.cmake
    DESTINATION ${_cmake_dir} COMPONENT sdk_dev)
  install(FILES ${CMAKE_BINARY_DIR}/install/kcap_sdkConfig.cmake ${CMAKE_BINARY_DIR}/install/kcap_sdkConfigVersion.cmake
    DESTINATION ${_cmake_dir} COMPONENT sdk_dev)
endif()

# The virtual platform and the command-line tools.
foreach(_program kcapsim kcapinfo kcaprecord psrecord psaudio mfwusecase usbdiosim)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
foreach(_program kcapinfo kcaprecord psrecord)
  if(TARGET ${_program})
    set_property(TARGET ${_program} PROPERTY INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
  endif()
endforeach()
if(TARGET kcapsim)
  # The boot images as tools/kcapsim makes them.
  install(FILES ${CMAKE_BINARY_DIR}/firmware/kcap-envscr.img ${CMAKE_BINARY_DIR}/firmware/kcap-kernel.img
                ${CMAKE_BINARY_DIR}/firmware/kcap-rootfs.img
    DESTINATION ${KCAP_INSTALL_FILESDIR}/firmware COMPONENT tools)
  foreach(_tool flashcp hwclock)
    if(TARGET kcap_standin_${_tool})
      install(TARGETS kcap_standin_${_tool} RUNTIME DESTINATION ${KCAP_INSTALL_FILESDIR}/board-tools COMPONENT tools)
    endif()
  endforeach()
  if(TARGET kcap_alsa_plugin)
    install(TARGETS kcap_alsa_plugin LIBRARY DESTINATION ${KCAP_INSTALL_FILESDIR} COMPONENT tools)
  endif()
  # The board program also lies beside its image, where the package tools
  # see the libraries it loads (they read no image).
  if(TARGET kcapapp)
    install(TARGETS kcapapp RUNTIME DESTINATION ${KCAP_INSTALL_FILESDIR} COMPONENT tools)
  endif()
endif()

# The control centre: the library, its Win32 layer and the stand-in HID
# library (in front of the system's, which it replaces) by its RUNPATH.
if(TARGET kCAPControlCenter)
  install(TARGETS kCAPControlCenter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT controlcenter)
  set_property(TARGET kCAPControlCenter PROPERTY INSTALL_RPATH
    "$ORIGIN/${_bin_to_lib}" "$ORIGIN/${_bin_to_files}" "$ORIGIN/${_bin_to_files}/hidapi-standin")
  if(TARGET hidapi_standin)
    install(TARGETS hidapi_standin LIBRARY DESTINATION ${_hid_dir} COMPONENT controlcenter NAMELINK_SKIP)
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/kCAPControlCenter.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT controlcenter)
endif()
