# The Debian package of the installation (cpack -G DEB in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Quillon host software authors <maintainers@quillon.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host software for Quillon network inkjet printers")
set(CPACK_PACKAGE_DESCRIPTION "The network print server with its client library, port monitor and
registration tool, the colour rendering engine and tools, the CUPS backend,
raster filter and PPD, and a printer application that makes every network
adapter an IPP Everywhere printer (run as a system service).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillon.invalid/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries of the installation folder are the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QUL_PRIVATE_ABS})
# The maintainer scripts make the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(script postinst prerm postrm)
  configure_file(${QUL_PACKAGING_SOURCE}/${script}.in ${QUL_PACKAGING_BINARY}/control/${script} @ONLY)
  file(CHMOD ${QUL_PACKAGING_BINARY}/control/${script}
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND QUL_CONTROL_FILES ${QUL_PACKAGING_BINARY}/control/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUL_CONTROL_FILES})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
include(CPack)
