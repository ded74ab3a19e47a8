# What `cmake --install` puts in place, and the Debian package CPack makes of it:
#   bin/kelpwave-gateway, bin/kelpwave-devapi
#   lib/systemd/system/kelpwave-gateway.service   examples/systemd's unit, its /usr/local/ paths
#                                                  made the install prefix's
#   share/doc/kelpwave-gateway/operations.md, README.md
#   share/doc/kelpwave-gateway/examples/           config.json, logging.json, alerts.yml
# The install step does not build: `make install PREFIX=...` and `make deb` build the two
# programs first (the tests and benchmarks are not needed for them).
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(KELPWAVE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelpwave-gateway)

install(TARGETS kelpwave-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kelpwave-devapi)
  install(TARGETS kelpwave-devapi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES docs/operations.md README.md DESTINATION ${KELPWAVE_DOC_DIR})
install(FILES examples/config/config.json examples/config/logging.json examples/prometheus/alerts.yml
        DESTINATION ${KELPWAVE_DOC_DIR}/examples)
# The prefix is known only when installing (CPack installs under /usr): the unit is written then.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/examples/systemd/kelpwave-gateway.service\" unit)
  string(REPLACE \"/usr/local/\" \"\${CMAKE_INSTALL_PREFIX}/\" unit \"\${unit}\")
  set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kelpwave-gateway.service\")
  message(STATUS \"Installing: \${path}\")
  file(WRITE \"\${path}\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${path}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelpwave-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelpwave)
set(CPACK_PACKAGE_CONTACT "Kelpwave platform team <platform@kelpwave.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelpwave gateway: the member-account HTTP API in front of the API server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries' packages, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
