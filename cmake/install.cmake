# Installing quenvale-frp: the shared library with its SONAME link, the
# public headers, qvfrp, a pkg-config file and a CMake package, and the
# CPack rules for a .deb.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quenvale-frp)
set(QV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Users of the installed tree find the headers under its include folder.
set_target_properties(quenvale-frp PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")
target_include_directories(quenvale-frp INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# qvfrp finds the library beside it in any prefix.
set_target_properties(qvfrp PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS quenvale-frp EXPORT quenvale-frp-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime)
install(TARGETS qvfrp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES
  ${PROJECT_SOURCE_DIR}/include/quenvale_frp.h
  ${PROJECT_SOURCE_DIR}/include/qv_frp.h
  ${PROJECT_SOURCE_DIR}/include/qvutil.h
  ${PROJECT_SOURCE_DIR}/include/qv_config.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT runtime)

install(EXPORT quenvale-frp-targets NAMESPACE quenvale-frp:: DESTINATION ${QV_CMAKE_DIR}
  COMPONENT runtime)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quenvale-frp-config.cmake.in
  ${PROJECT_BINARY_DIR}/quenvale-frp-config.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quenvale-frp-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quenvale-frp-config.cmake
  ${PROJECT_BINARY_DIR}/quenvale-frp-config-version.cmake
  DESTINATION ${QV_CMAKE_DIR} COMPONENT runtime)

# What the TLS back end built adds to the package's needs; libsnappy is
# needed by both.
if(QV_TLS STREQUAL "openssl")
  set(QV_PC_PRIVATE "Requires.private: libssl >= 3.0, libcrypto >= 3.0\nLibs.private: -lsnappy")
  set(QV_DEB_TLS_DEPENDS "libssl3 (>= 3.0.0)")
else()
  set(QV_PC_PRIVATE "Libs.private: -lmbedtls -lmbedx509 -lmbedcrypto -lsnappy")
  set(QV_DEB_TLS_DEPENDS "libmbedtls14, libmbedx509-1, libmbedcrypto7")
endif()

# The .pc file finds its prefix from where it lies, so any prefix works.
file(RELATIVE_PATH QV_PC_TO_PREFIX /prefix/${QV_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenvale-frp.pc.in ${PROJECT_BINARY_DIR}/quenvale-frp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quenvale-frp.pc DESTINATION ${QV_PC_DIR} COMPONENT runtime)

# cpack -G DEB: one package with the library, its headers and qvfrp.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenvale-frp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "frp client library with a C interface, and the qvfrp command")
set(CPACK_PACKAGE_DESCRIPTION
  "Makes local TCP services reachable through an frp server: TCP or TLS, yamux, token login, encrypted control channel, heartbeats, work connections and reconnects. Includes the qvfrp command-line host.")
set(CPACK_PACKAGE_CONTACT "quenvale-frp maintainers <quenvale-frp@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libsnappy1v5 (>= 1.1.8), ${QV_DEB_TLS_DEPENDS}")
include(CPack)
