# Debian packages of the install components (cmake/KcapInstall.cmake):
# cpack -G DEB in the build folder makes
#
#   libkcap-sdk<major>  the run-time library                  (component sdk)
#   libkcap-sdk-dev     headers, .so link, pkg-config, CMake  (sdk_dev)
#   kcap-tools          the virtual platform and its tools    (tools)
#   kcap-controlcenter  the control centre                    (controlcenter)
#
# Each package's dependencies on system libraries are what dpkg-shlibdeps
# finds in its programs and libraries; the ones between the packages come
# from the components' dependencies, at this exact version.
set(CPACK_PACKAGE_NAME kcap)
set(CPACK_PACKAGE_VENDOR "kcap")
set(KCAP_PACKAGE_CONTACT "kcap developers <kcap@localhost>" CACHE STRING "The Debian packages' maintainer")
set(CPACK_PACKAGE_CONTACT "${KCAP_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY kcap)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL sdk sdk_dev tools controlcenter)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library as the other packages' programs need it: dpkg-shlibdeps finds
# it here while it looks at those programs (the package that carries it
# comes from the components' dependencies).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION video)

set(CPACK_DEBIAN_SDK_PACKAGE_NAME libkcap-sdk${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libs)
# Its shlibs entry: a program built against the library needs this version
# or a later one (CPack's own would also claim the stand-in HID library of
# kcap-controlcenter for the system); and the loader's cache is updated.
configure_file(${CMAKE_CURRENT_LIST_DIR}/shlibs.in ${CMAKE_BINARY_DIR}/install/shlibs @ONLY)
file(WRITE ${CMAKE_BINARY_DIR}/install/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_SDK_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/install/shlibs ${CMAKE_BINARY_DIR}/install/triggers)
set(CPACK_DEBIAN_SDK_DESCRIPTION "kCAP capture board host library
The shared library of the kCAP PCIe video capture and encoding boards: it
finds the boards through the kcap driver, starts their streams and calls the
application back with encoded video and audio, preview pictures and events.")

set(CPACK_DEBIAN_SDK_DEV_PACKAGE_NAME libkcap-sdk-dev)
set(CPACK_DEBIAN_SDK_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_SDK_DEV_DEPENDS sdk)
set(CPACK_DEBIAN_SDK_DEV_DESCRIPTION "kCAP capture board host library: development files
The C API header kcap_sdk.h and what it includes, the link library, the
pkg-config module kcap_sdk and the CMake package kcap_sdk (kcap::sdk).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kcap-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_TOOLS_DEPENDS sdk)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "kCAP virtual boards and tools
kcapsim, the virtual PC with kCAP boards, their boot images and board
program; kcapinfo and kcaprecord (board information and a recorder on the
library), psaudio (a recording's audio as WAV), mfwusecase (the media
framework's stock use cases on a board root) and usbdiosim (simulated USB
digital-I/O modules).")

set(CPACK_DEBIAN_CONTROLCENTER_PACKAGE_NAME kcap-controlcenter)
set(CPACK_DEBIAN_CONTROLCENTER_PACKAGE_SECTION video)
set(CPACK_COMPONENT_CONTROLCENTER_DEPENDS sdk tools)
set(CPACK_DEBIAN_CONTROLCENTER_DESCRIPTION "kCAP control centre
kCAPControlCenter shows the kCAP boards' status and live preview of every
channel, plays a channel's audio, records channels to program-stream files
and drives USB digital-I/O modules (here those of usbdiosim).")

include(CPack)
