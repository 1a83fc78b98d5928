# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation as a Linux library: the shared library with its soname links, the public
# header, a pkg-config file and a CMake package. Included from src/api once the library
# target exists. Components: runtime (the shared library), development (header, soname link,
# pkg-config file, CMake package), service (zelFPService, its signature, the trusted key, the
# systemd unit and its account) and tools.
include(CMakePackageConfigHelpers)

install(TARGETS zelQUARNE_Sensor EXPORT zelQUARNE_SensorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelQUARNE_Sensor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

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
install(FILES ${PROJECT_BINARY_DIR}/zelQUARNE_Sensor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelQUARNE_Sensor)
install(EXPORT zelQUARNE_SensorTargets NAMESPACE zelQUARNE_Sensor:: DESTINATION ${ZEL_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelQUARNE_SensorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfig.cmake
                              INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfig.cmake
              ${PROJECT_BINARY_DIR}/zelQUARNE_SensorConfigVersion.cmake
        DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

# The service is checked against its detached signature, which goes beside it (the service's
# target is made later in the configure run; the expression is resolved at generation).
# The signature covers what the loader maps, so it stays valid when the installed program is
# stripped (cmake --install --strip, or a distribution's packaging).
install(FILES $<TARGET_FILE:zelFPService>.sig DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)

# The public key that verifies this build's signatures, where the library looks for it.
# GNUInstallDirs gives /usr the system's /etc: then the full folder is used (DESTDIR still
# applies); otherwise the folder under the prefix, so an install with --prefix lands in it.
function(zel_install_folder var name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${name}}" OR
     NOT CMAKE_INSTALL_FULL_${name} MATCHES "^${CMAKE_INSTALL_PREFIX}/")
    set(${var} "${CMAKE_INSTALL_FULL_${name}}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_${name}}" PARENT_SCOPE)
  endif()
endfunction()
zel_install_folder(ZEL_INSTALL_CONFIG_FOLDER SYSCONFDIR)
install(FILES ${ZEL_DEV_TRUSTED_KEY} DESTINATION ${ZEL_INSTALL_CONFIG_FOLDER}/zelQUARNE
        RENAME trusted_key.pem PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT service)

# The state folder for settings written at run time (the machine hive), made by the install so
# it belongs to root like the hive in it.
zel_install_folder(ZEL_INSTALL_STATE_FOLDER LOCALSTATEDIR)
install(DIRECTORY DESTINATION ${ZEL_INSTALL_STATE_FOLDER}/lib/zelQUARNE COMPONENT service)
