# Debian packages: `cpack -G DEB` in a build tree (scripts/dev package uses build/package) makes
#   libvexlario<soversion>  the shared libraries (the Runtime component), and
#   libvexlario-dev         the headers, the CMake package and the pkg-config file (Development),
#                           with the static archives of a static tree named in
#                           VEXLAR_PACKAGE_STATIC_TREE, or of this tree when it is static, and
#   libvexlario-doc         the HTML API reference (Documentation), when the tree builds it
#                           (VEXLAR_BUILD_DOCS; build the docs target before cpack).
# Each package carries the machine-readable /usr/share/doc/<package>/copyright; like the reference,
# these files go only into the packages, not into a plain `cmake --install`.
# The runtime package's dependencies on Debian's Boost, glog and ICU libraries come from
# dpkg-shlibdeps (packages dpkg-dev and file); the development package depends on the runtime
# package of its own version and on the -dev packages that the CMake package and the headers need.

set(VEXLAR_PACKAGE_STATIC_TREE "" CACHE PATH
    "A build tree of this version with BUILD_SHARED_LIBS=OFF whose archives go into libvexlario-dev")
set(VEXLAR_PACKAGE_MAINTAINER
    "VexlarIO maintainers <maintainers@users.noreply.c-seed-c7ba9e18.example>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME vexlario)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VEXLAR_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(vexlar_runtime_package libvexlario${VEXLAR_SOVERSION})
set(vexlar_dev_depends "${vexlar_runtime_package} (= ${PROJECT_VERSION})" "libboost-dev (>= 1.74)"
    libboost-thread-dev libboost-system-dev "libgoogle-glog-dev (>= 0.6)")
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
  if(VEXLAR_PACKAGE_STATIC_TREE)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
         "${VEXLAR_PACKAGE_STATIC_TREE};${PROJECT_NAME}-static;ALL;/")
  endif()
else()
  # A static tree alone has no runtime package.
  set(CPACK_COMPONENTS_ALL Development)
  list(REMOVE_AT vexlar_dev_depends 0)
endif()
if(VEXLAR_PACKAGE_STATIC_TREE OR NOT BUILD_SHARED_LIBS)
  # What the archives link privately: the stack-trace backend, ICU, libmount and libudev.
  list(APPEND vexlar_dev_depends libboost-stacktrace-dev libicu-dev libmount-dev libudev-dev)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vexlar_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}: the shared libraries")
# libVexlarIO needs libVexlarCore, which is in the same package: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/Core/VexlarCore)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexlario-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
list(JOIN vexlar_dev_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "${PROJECT_DESCRIPTION}: headers, CMake package and pkg-config file")

set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME libvexlario-doc)
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION "${PROJECT_DESCRIPTION}: the HTML API reference")
if(VEXLAR_BUILD_DOCS AND BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL Documentation)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/html/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvexlario-doc/html
    COMPONENT Documentation EXCLUDE_FROM_ALL)
endif()

# The Debian copyright file: the license's text as one paragraph, blank lines written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE vexlar_license)
string(STRIP "${vexlar_license}" vexlar_license)
string(REGEX REPLACE "\n\n" "\n.\n" vexlar_license "${vexlar_license}")
string(REPLACE "\n" "\n " VEXLAR_LICENSE_TEXT " ${vexlar_license}")
configure_file(cmake/debian-copyright.in ${PROJECT_BINARY_DIR}/debian-copyright @ONLY)
foreach(component IN ITEMS Runtime Development Documentation)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/debian-copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
