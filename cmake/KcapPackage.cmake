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
set(CPACK_PACKAGE_CONTACT "kcap developers <kcap@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Software stack of the kCAP PCIe video capture and encoding boards")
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
# The shlibs file: a program built against this library needs this version or a later one.
set(CPACK_DEBIAN_SDK_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_SDK_DESCRIPTION
  "kCAP capture board host library\n"
  "The shared library of the kCAP PCIe video capture and encoding boards: it\n"
  "finds the boards through the kcap driver, starts their streams and calls the\n"
  "application back with encoded video and audio, preview pictures and events.")

set(CPACK_DEBIAN_SDK_DEV_PACKAGE_NAME libkcap-sdk-dev)
set(CPACK_DEBIAN_SDK_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_SDK_DEV_DEPENDS sdk)
set(CPACK_COMPONENT_SDK_DEV_DESCRIPTION
  "kCAP capture board host library: development files\n"
  "The C API header kcap_sdk.h and what it includes, the link library, the\n"
  "pkg-config module kcap_sdk and the CMake package kcap_sdk (kcap::sdk).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kcap-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_TOOLS_DEPENDS sdk)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "kCAP virtual boards and tools\n"
  "kcapsim, the virtual PC with kCAP boards, their boot images and board\n"
  "program; kcapinfo and kcaprecord (board information and a recorder on the\n"
  "library), psaudio (a recording's audio as WAV), mfwusecase (the media\n"
  "framework's stock use cases on a board root) and usbdiosim (simulated USB\n"
  "digital-I/O modules).")

set(CPACK_DEBIAN_CONTROLCENTER_PACKAGE_NAME kcap-controlcenter)
set(CPACK_DEBIAN_CONTROLCENTER_PACKAGE_SECTION video)
set(CPACK_COMPONENT_CONTROLCENTER_DEPENDS sdk tools)
set(CPACK_COMPONENT_CONTROLCENTER_DESCRIPTION
  "kCAP control centre\n"
  "kCAPControlCenter shows the kCAP boards' status and live preview of every\n"
  "channel, plays a channel's audio, records channels to program-stream files\n"
  "and drives USB digital-I/O modules (here those of usbdiosim).")

include(CPack)
