include(CMakePackageConfigHelpers)

install(TARGETS kinfit kinfit_eval EXPORT kinfitTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/kinfit.h include/kinfit_eval.h include/kinfit_single_cycle.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kinfitTargets NAMESPACE kinfit:: FILE kinfitTargets.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kinfit)
configure_package_config_file(cmake/kinfitConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/kinfitConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kinfit)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kinfitConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kinfitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kinfitConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kinfit)
file(RELATIVE_PATH KINFIT_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/kinfit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kinfit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kinfit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
