# Installation as a Linux library: the shared library with its soname links, the public
# header, a pkg-config file and a CMake package. Included from src/api once the library
# target exists.
include(CMakePackageConfigHelpers)

install(TARGETS zelQUARNE_Sensor EXPORT zelQUARNE_SensorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelQUARNE_Sensor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The .pc file finds its prefix from its own place, so an install under any --prefix (or
# DESTDIR) works without rewriting it.
set(ZEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
set(ZEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  file(RELATIVE_PATH zel_pc_up "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" zel_pc_up "${zel_pc_up}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${zel_pc_up}")
  set(ZEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelQUARNE_Sensor.pc.in
               ${PROJECT_BINARY_DIR}/zelQUARNE_Sensor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelQUARNE_Sensor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelQUARNE_Sensor)
install(EXPORT zelQUARNE_SensorTargets NAMESPACE zelQUARNE_Sensor:: DESTINATION ${ZEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelQUARNE_SensorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfig.cmake
                              INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfig.cmake
              ${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfigVersion.cmake
        DESTINATION ${ZEL_CMAKE_DIR})

# The service is checked against its detached signature, which goes beside it (the service's
# target is made later in the configure run; the expression is resolved at generation).
install(FILES $<TARGET_FILE:zelFPService>.sig DESTINATION ${CMAKE_INSTALL_SBINDIR})
