# `make package`: one Debian package with both programs, the service unit, a
# commented sample configuration and the maintainer scripts that create the
# service account. The files beyond the programs belong to the component
# "debian" and are left out of a plain `cmake --install`.
set(pkg ${CMAKE_SOURCE_DIR}/packaging)

install(FILES ${pkg}/redudev.conf DESTINATION /etc/tvxa PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${pkg}/tvxaws.service DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
# Prometheus alert rules and a Grafana dashboard for the monitoring port.
install(FILES ${CMAKE_SOURCE_DIR}/docs/monitoring/brindle-alerts.yml ${CMAKE_SOURCE_DIR}/docs/monitoring/brindle-dashboard.json
        DESTINATION share/brindle COMPONENT debian EXCLUDE_FROM_ALL)

# Debian wants the changelog compressed, reproducibly (no name, no time stamp).
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${pkg}/changelog > ${changelog}
  DEPENDS ${pkg}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} ${pkg}/copyright DESTINATION share/doc/brindle COMPONENT debian EXCLUDE_FROM_ALL)
# One hand-written roff source per manual page in docs/man, compressed like the changelog.
set(man_pages brindle.8 kelpcast.1 redudev.conf.5)
foreach(page ${man_pages})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(gz ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/man/${page} > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page})
  list(APPEND man_gz ${gz})
  install(FILES ${gz} DESTINATION share/man/man${section} COMPONENT debian EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(package_man_pages ALL DEPENDS ${man_gz})
# The configuration may hold passwords: readable by root and the service's group only.
install(FILES ${pkg}/lintian-overrides DESTINATION share/lintian/overrides RENAME brindle COMPONENT debian
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tolvexa packaging <packaging@tolvexa.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tolvexa real time server and push sender")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "brindle keeps the browsers' WebSocket connections of the Tolvexa suite\n(document sharing, web-meeting signalling, the assistant relay) and answers\nthe suite's HTTP API; kelpcast sends a batch of mobile push notifications.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Both programs and the package's own files in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
include(CPack)
