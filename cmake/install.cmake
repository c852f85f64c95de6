# Install rules and the packages that find the installed library: a CMake
# config package (vellmix::core, vellmix::host) and a pkg-config file. Every
# installed path is relative to the prefix, so a staged or moved install
# still works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# vellmix_host is a shared library: its libmysofa, libsoxr and libsndfile
# stay private link dependencies resolved by the loader, and Eigen and
# nlohmann-json are compiled in, so a consumer needs none of them.
set_target_properties(vellmix_host PROPERTIES VERSION ${PROJECT_VERSION}
                                              SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(vellmix_core PROPERTIES EXPORT_NAME core)
set_target_properties(vellmix_host PROPERTIES EXPORT_NAME host)
target_include_directories(vellmix_core INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(vellmix_host INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Installed binaries find the installed libraries beside or above them.
file(RELATIVE_PATH vell_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(vellmix_host PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(vellmix PROPERTIES INSTALL_RPATH "$ORIGIN/${vell_bin_to_lib}")

install(TARGETS vellmix_core vellmix_host EXPORT vellmix_core_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS vellmix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/vellmix_core.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/host/include/vellmix_host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.h")

set(vell_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vellmix_core)
install(EXPORT vellmix_core_targets NAMESPACE vellmix:: FILE vellmix_coreTargets.cmake
        DESTINATION ${vell_cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vellmix_coreConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vellmix_coreConfig.cmake
                              INSTALL_DESTINATION ${vell_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vellmix_coreConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vellmix_coreConfig.cmake
              ${PROJECT_BINARY_DIR}/vellmix_coreConfigVersion.cmake
        DESTINATION ${vell_cmake_dir} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH VELL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELL_PC_PREFIX "${VELL_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vellmix_core.pc.in
               ${PROJECT_BINARY_DIR}/vellmix_core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellmix_core.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Debian package of the whole install: configure with
# -DCMAKE_INSTALL_PREFIX=/usr (Debian's library and Python folders follow),
# then cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME vellmix-core)
set(CPACK_PACKAGE_VENDOR "vellmix-core developers")
set(CPACK_PACKAGE_CONTACT "vellmix-core developers <vellmix-core@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Object-audio decoding and rendering library, host tools and Python module")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
