# The installed library as a package.
#
# The libraries `results` and `solver` are installed by library/ and solver/
# under the export set TetherResultsTargets, with their headers in one
# folder, include/tether-results/, which their include path names, so a
# program includes "results.h" or "tension.h" whether it is built here or
# against the installed tree.  This file makes the two descriptions of that
# tree:
#
#   - a CMake package, lib/cmake/TetherResults/: find_package(TetherResults)
#     gives the targets TetherResults::results and TetherResults::solver;
#   - pkg-config files, lib/pkgconfig/tether-results.pc and tether-solver.pc.
#
# Both are relocatable: they find the tree from where they lie, so
# `cmake --install build --prefix DIR` may name any folder, at install time.
# The libraries are static, so what they link goes along: zlib always, ISA-L
# when the library inflates with it, the maths library.
include(CMakePackageConfigHelpers)

set(RESULTS_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TetherResults)

if(TARGET ISAL::ISAL)
  set(RESULTS_USES_ISAL ON)
else()
  set(RESULTS_USES_ISAL OFF)
endif()

install(EXPORT TetherResultsTargets
  NAMESPACE TetherResults::
  DESTINATION ${RESULTS_PACKAGE_DIR})
configure_package_config_file(cmake/TetherResultsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TetherResultsConfig.cmake
  INSTALL_DESTINATION ${RESULTS_PACKAGE_DIR}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TetherResultsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/TetherResultsConfig.cmake
  ${PROJECT_BINARY_DIR}/TetherResultsConfigVersion.cmake
  DESTINATION ${RESULTS_PACKAGE_DIR})
if(RESULTS_USES_ISAL)
  # The package finds ISA-L again for its users as the build found it.
  install(FILES cmake/FindISAL.cmake DESTINATION ${RESULTS_PACKAGE_DIR})
endif()

# pkg-config: the prefix is found from the .pc file's own folder.
set(PC_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${PC_PKGCONFIG_DIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up /prefix/${PC_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# What static linking of the results library needs beyond it: zlib through
# its own .pc file, ISA-L through its own where it has one.
set(PC_RESULTS_REQUIRES_PRIVATE "zlib")
set(PC_RESULTS_LIBS_PRIVATE "-pthread -lm")
if(RESULTS_USES_ISAL)
  if(PC_ISAL_FOUND)
    string(APPEND PC_RESULTS_REQUIRES_PRIVATE ", libisal")
  else()
    string(PREPEND PC_RESULTS_LIBS_PRIVATE "${ISAL_LIBRARY} ")
  endif()
endif()
foreach(pc tether-results tether-solver)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${PC_PKGCONFIG_DIR})
endforeach()
