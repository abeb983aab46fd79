# What is installed where: the one description both packages are made from
# (cmake --install <build> --strip --prefix <staging folder>).
#
# Windows (packaging/windows): the programs and the templates in one folder,
# the layout of the MSI's program folder.
# Linux (packaging/debian): the programs read-only in sbin, the templates as
# shipped samples in share/kvbpac/templates (the package puts copies into the
# service's template folder), the systemd unit, the manual pages and the
# README. The folders the programs write are compiled in:
#   KC_TEMPLATE_FOLDER    the service's templates (empty: the program's folder);
#                         templates are dropped into the folder above it
#   KC_SYSTEM_LOG_FOLDER  the log folder when the data folder is the system's
#                         (empty: Log in the data folder)

set(KC_TEMPLATE_FOLDER "" CACHE STRING "Folder of the service's templates (empty: the program's folder)")
set(KC_SYSTEM_LOG_FOLDER "" CACHE STRING "Log folder of the system-wide layout (empty: Log in the data folder)")
if(KC_TEMPLATE_FOLDER)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/KVbpacSVC/KVbpacSVC_main.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/KVbpacSVC
               APPEND PROPERTY COMPILE_DEFINITIONS "KC_TEMPLATE_FOLDER=\"${KC_TEMPLATE_FOLDER}\"")
endif()
if(KC_SYSTEM_LOG_FOLDER)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/Utility/kcApplicationInfo.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/Utility
               APPEND PROPERTY COMPILE_DEFINITIONS "KC_SYSTEM_LOG_FOLDER=\"${KC_SYSTEM_LOG_FOLDER}\""
               "KC_SYSTEM_DATA_PREFIX=\"/var/lib/\"")
endif()

# Templates: the SDK's sample on Windows; on Linux also those drawn for its
# own printer (templates/*.svg).
if(WIN32)
  file(GLOB KC_TEMPLATES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bpacsim/Sample.lbx ${CMAKE_SOURCE_DIR}/templates/*.lbx)
else()
  file(GLOB KC_TEMPLATES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bpacsim/Sample.lbx ${CMAKE_SOURCE_DIR}/templates/*.lbx
       ${CMAKE_SOURCE_DIR}/templates/*.svg)
endif()

if(WIN32)
  install(TARGETS KVbpacSVC KVbpacMGR RUNTIME DESTINATION .)
  install(FILES ${KC_TEMPLATES} DESTINATION .)
else()
  include(GNUInstallDirs)
  set(KC_PACKAGE kvbpac)
  install(TARGETS KVbpacSVC KVbpacMGR RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${KC_TEMPLATES} DESTINATION ${CMAKE_INSTALL_DATADIR}/${KC_PACKAGE}/templates)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/KVbpacService.service.in
                 ${CMAKE_BINARY_DIR}/KVbpacService.service @ONLY)
  # Units belong in /usr/lib/systemd/system (not the /lib alias).
  install(FILES ${CMAKE_BINARY_DIR}/KVbpacService.service DESTINATION lib/systemd/system)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/KVbpacSVC.8 ${CMAKE_SOURCE_DIR}/packaging/debian/KVbpacMGR.8
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KC_PACKAGE})
endif()
