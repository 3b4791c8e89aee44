# Wires the tunnel tests to the programs they drive as a user would (qvfrp
# and the loopback frp server) and adds the packaging test. Included after
# tests/, whose targets it extends.
get_property(qv_loopback_server GLOBAL PROPERTY QV_LOOPBACK_SERVER)
foreach(t tunnel_traffic_test tunnel_qvfrp_test tunnel_reload_test tunnel_proxy_options_test tunnel_visitor_test
          tunnel_admin_test tunnel_admin_commands_test)
  if(NOT TARGET ${t})
    continue()
  endif()
  target_compile_definitions(${t} PRIVATE QV_LOOPBACK_SERVER="${qv_loopback_server}"
                             QV_QVFRP="$<TARGET_FILE:qvfrp>")
  if(TARGET OpenSSL::Crypto)
    target_link_libraries(${t} PRIVATE OpenSSL::Crypto)  # the interop fixture's digest
  endif()
  add_dependencies(${t} qvfrp)
  if(TARGET loopback_server)
    add_dependencies(${t} loopback_server)
  endif()
endforeach()

# Installs into a temporary prefix, builds a C host against it with
# pkg-config and with CMake, runs it and builds the .deb. A sanitizer build's
# library cannot be loaded by an uninstrumented host, so it is left out there.
if(QV_SANITIZE STREQUAL "")
  add_test(NAME Packaging.InstallBuildAndRunHosts
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/install_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(Packaging.InstallBuildAndRunHosts PROPERTIES TIMEOUT 300)
endif()
