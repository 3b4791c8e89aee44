# Installing quenvale-frp: the shared library with its SONAME link, the
# public headers, qvfrp and its systemd service, a pkg-config file and a
# CMake package, and the CPack rules for a .deb.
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

# qvfrp as a system service: qvfrp.service (its ExecStart names qvfrp where
# this install puts it, so the unit is made at install time), the qvfrp
# user for systemd-sysusers, and the example /etc/qvfrp/qvfrp.json, which
# an install never overwrites. Installs under /usr or /usr/local put it in
# /etc/qvfrp, where the unit reads it; any other prefix under its own etc/.
set(QV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
install(CODE "
  set(qvfrp_bin \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qvfrp\")
  configure_file(\"${QV_PACKAGING_DIR}/qvfrp.service.in\" \"${PROJECT_BINARY_DIR}/qvfrp.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/qvfrp.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    set(qvfrp_etc /etc/qvfrp)
  else()
    set(qvfrp_etc \"\${CMAKE_INSTALL_PREFIX}/etc/qvfrp\")
  endif()
  if(EXISTS \"\$ENV{DESTDIR}\${qvfrp_etc}/qvfrp.json\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${qvfrp_etc}/qvfrp.json\")
  else()
    file(INSTALL \"${QV_PACKAGING_DIR}/qvfrp.json\" DESTINATION \"\${qvfrp_etc}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()
" COMPONENT runtime)
install(FILES ${QV_PACKAGING_DIR}/qvfrp.sysusers DESTINATION lib/sysusers.d RENAME qvfrp.conf COMPONENT runtime)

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

# cpack -G DEB: one package with the library, its headers, qvfrp and its
# service.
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
# libmicrohttpd: qvfrp's admin endpoint.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libsnappy1v5 (>= 1.1.8), libmicrohttpd12 (>= 0.9.75), ${QV_DEB_TLS_DEPENDS}")
# The service's user and configuration; the example file is a conffile,
# kept on upgrade when it was changed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${QV_PACKAGING_DIR}/deb/postinst;${QV_PACKAGING_DIR}/deb/prerm;${QV_PACKAGING_DIR}/deb/postrm;${QV_PACKAGING_DIR}/deb/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
