# Install rules and the package (included at the end of the top-level list,
# when every component's targets exist; see CMakeLists.txt here).
include(GNUInstallDirs)
set(QUL_PACKAGING_SOURCE ${CMAKE_SOURCE_DIR}/packaging)
set(QUL_PACKAGING_BINARY ${CMAKE_BINARY_DIR}/packaging)

set(QUL_PACKAGE_NAME quillon)
set(QUL_PACKAGE_USER quillon)
set(QUL_SYSTEM_ROOT /var/lib/quillon)
set(QUL_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/${QUL_PACKAGE_NAME})
set(QUL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/${QUL_PACKAGE_NAME})
set(QUL_SERVICE quillon-printer-app.service)
set(QUL_UNIT_DIR /lib/systemd/system CACHE STRING "Where the systemd service is installed")

# CUPS runs backends and filters out of its server folder.
find_program(QUL_CUPS_CONFIG cups-config)
set(QUL_CUPS_SERVERBIN /usr/lib/cups)
if(QUL_CUPS_CONFIG)
  execute_process(COMMAND ${QUL_CUPS_CONFIG} --serverbin OUTPUT_VARIABLE QUL_CUPS_SERVERBIN
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# The programs and libraries find each other in the installation folder; the
# CUPS programs reach it from their own folders.
set(QUL_PRIVATE_ABS ${CMAKE_INSTALL_PREFIX}/${QUL_PRIVATE_DIR})
file(RELATIVE_PATH QUL_CUPS_TO_PRIVATE ${QUL_CUPS_SERVERBIN}/backend ${QUL_PRIVATE_ABS})

# Programs a person runs (a link in /usr/bin and a manual page each).
set(QUL_USER_PROGRAMS qtarn qspool qreg qutil drvupdater qsetup qwininit qnmotarnreg rcprint imgplanes streamview
    pagecompare quillon-printer-app)
# Programs only other programs start: the print server, its ping program and
# the machine's RegSvr32, which the registration copies into a host root.
set(QUL_HELPER_PROGRAMS qnmotarnsrv tarnping regsvr32)
# Shared libraries and the modules the programs and a host root load by name.
set(QUL_LIBRARIES tarnclient_library tarnmon_library tarnps_library inkrender guikit adaptpage qulwidgets drvsetup
    vendsetup qul_updater_console qntrcur qntrhost qntrsk0 qntrsk1 qn1skn0 qntrpswx QulBces)

function(qul_package_rules)
  set(installed)
  foreach(t ${QUL_USER_PROGRAMS} ${QUL_HELPER_PROGRAMS} ${QUL_LIBRARIES})
    if(NOT TARGET ${t})
      message(STATUS "packaging: ${t} is not built here and is left out of the installation")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "\$ORIGIN")
    install(TARGETS ${t} RUNTIME DESTINATION ${QUL_PRIVATE_DIR} COMPONENT runtime
                         LIBRARY DESTINATION ${QUL_PRIVATE_DIR} COMPONENT runtime)
    list(APPEND installed ${t})
  endforeach()

  # /usr/bin links: the programs find their folder through /proc/self/exe,
  # which names the installation folder, not the link.
  foreach(t ${QUL_USER_PROGRAMS})
    if(TARGET ${t})
      get_target_property(name ${t} OUTPUT_NAME)
      if(NOT name)
        set(name ${t})
      endif()
      file(RELATIVE_PATH target ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${QUL_PRIVATE_ABS}/${name})
      install(CODE "
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ${target}
                        \"\$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\")" COMPONENT runtime)
    endif()
  endforeach()

  # The installation's settings file: data, linked into the media folder
  # where the registration tool expects it beside itself.
  install(FILES ${CMAKE_SOURCE_DIR}/tools/media/qnmo.loc DESTINATION ${QUL_DATA_DIR} COMPONENT runtime)
  file(RELATIVE_PATH loc ${QUL_PRIVATE_ABS} ${CMAKE_INSTALL_PREFIX}/${QUL_DATA_DIR}/qnmo.loc)
  install(CODE "execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ${loc}
                \"\$ENV{DESTDIR}${QUL_PRIVATE_ABS}/qnmo.loc\")" COMPONENT runtime)

  # CUPS: backend 0755 (not 0700, so that cupsd runs it as lp rather than root).
  if(TARGET quillon_backend)
    set_target_properties(quillon_backend PROPERTIES INSTALL_RPATH "\$ORIGIN/${QUL_CUPS_TO_PRIVATE}")
    install(TARGETS quillon_backend RUNTIME DESTINATION ${QUL_CUPS_SERVERBIN}/backend
            PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
            COMPONENT runtime)
  endif()
  if(TARGET rastertoquillon)
    set_target_properties(rastertoquillon PROPERTIES INSTALL_RPATH "\$ORIGIN/${QUL_CUPS_TO_PRIVATE}")
    install(TARGETS rastertoquillon RUNTIME DESTINATION ${QUL_CUPS_SERVERBIN}/filter COMPONENT runtime)
  endif()
  if(TARGET quillon_ppd)
    install(FILES ${CMAKE_BINARY_DIR}/cups/quillon.ppd DESTINATION ${CMAKE_INSTALL_DATADIR}/ppd/${QUL_PACKAGE_NAME}
            COMPONENT runtime)
  endif()

  # The printer application as a service.
  if(TARGET quillon-printer-app)
    configure_file(${QUL_PACKAGING_SOURCE}/${QUL_SERVICE}.in ${QUL_PACKAGING_BINARY}/${QUL_SERVICE} @ONLY)
    install(FILES ${QUL_PACKAGING_BINARY}/${QUL_SERVICE} DESTINATION ${QUL_UNIT_DIR} COMPONENT runtime)
  endif()

  # Manual pages from each program's --help.
  set(pages)
  foreach(t ${QUL_USER_PROGRAMS})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(name ${t} OUTPUT_NAME)
    if(NOT name)
      set(name ${t})
    endif()
    set(page ${QUL_PACKAGING_BINARY}/man/${name}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND sh ${QUL_PACKAGING_SOURCE}/help2man.sh $<TARGET_FILE:${t}> ${name} ${page}
      DEPENDS ${t} ${QUL_PACKAGING_SOURCE}/help2man.sh COMMENT "Writing the manual page of ${name}" VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  # (The sanitizer build is for tests, not for installing: it makes them on demand.)
  if(QUL_SANITIZE)
    add_custom_target(qul_manual_pages DEPENDS ${pages})
  else()
    add_custom_target(qul_manual_pages ALL DEPENDS ${pages})
  endif()
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL COMPONENT runtime)

  # The package's documentation folder.
  set(doc ${QUL_PACKAGING_BINARY}/doc)
  file(MAKE_DIRECTORY ${doc})
  execute_process(COMMAND sh -c "gzip -9n < '${QUL_PACKAGING_SOURCE}/changelog' > '${doc}/changelog.Debian.gz'")
  install(FILES ${QUL_PACKAGING_SOURCE}/copyright ${doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QUL_PACKAGE_NAME} COMPONENT runtime)
endfunction()

qul_package_rules()
include(${CMAKE_CURRENT_LIST_DIR}/cpack.cmake)
