# FindISAL: the Intelligent Storage Acceleration Library (Debian's
# libisal-dev), whose igzip inflater reads gzip files faster than zlib.
#
# Sets ISAL_FOUND and ISAL_VERSION (where pkg-config knows it) and makes the
# imported target ISAL::ISAL.  pkg-config's libisal.pc, where there is one,
# only points the search: the header and the library are looked for by name
# either way, so the build and a project that uses the installed results
# library (whose package configuration ships this file) find the same
# library, with or without pkg-config.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_ISAL QUIET libisal)
endif()

find_path(ISAL_INCLUDE_DIR isa-l/igzip_lib.h HINTS ${PC_ISAL_INCLUDE_DIRS})
find_library(ISAL_LIBRARY NAMES isal HINTS ${PC_ISAL_LIBRARY_DIRS})
mark_as_advanced(ISAL_INCLUDE_DIR ISAL_LIBRARY)
if(PC_ISAL_VERSION)
  set(ISAL_VERSION ${PC_ISAL_VERSION})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ISAL
  REQUIRED_VARS ISAL_LIBRARY ISAL_INCLUDE_DIR
  VERSION_VAR ISAL_VERSION)

if(ISAL_FOUND AND NOT TARGET ISAL::ISAL)
  add_library(ISAL::ISAL UNKNOWN IMPORTED)
  set_target_properties(ISAL::ISAL PROPERTIES
    IMPORTED_LOCATION "${ISAL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")
endif()
