# How the programs install. Every install() names a component, and each
# component becomes one Debian package (packaging/CMakeLists.txt):
#
#   server      ens-server    the server, its systemd unit and defaults file
#   gui         ens-gui       Varnel and Ostrum, their menu entries and icons
#   timeclient  timeclient    the SNTP console client
#   tools       ens-clients   the command-line tools, ens-pub and ens-sub
#   dissector   ens-wireshark the Wireshark dissector
#
# A new program installs its binary, its manual page and anything else with
# the component of the package it belongs to, for example
#   install(TARGETS ens-pub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
#   ens_install_man(tools ens-pub.1)
# A new component needs an ens_package() in packaging/CMakeLists.txt.

include(GNUInstallDirs)

# Manual pages (roff sources, relative to the calling folder or absolute,
# such as one made by help2man in the build tree), compressed at build time
# as Debian wants them, into the man section their name ends with.
function(ens_install_man component)
  foreach(page IN LISTS ARGN)
    get_filename_component(source ${page} ABSOLUTE)
    get_filename_component(name ${page} NAME)
    string(REGEX MATCH "[1-9]$" section ${name})
    if(NOT section)
      message(FATAL_ERROR "ens_install_man: ${name} names no manual section")
    endif()
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${compressed}
      DEPENDS ${source} VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
endfunction()

# A document for /usr/share/doc/PACKAGE (a source relative to the calling
# folder or absolute, such as a configured file in the build tree),
# compressed as Debian wants it.
function(ens_install_doc component package doc)
  get_filename_component(source ${doc} ABSOLUTE)
  get_filename_component(name ${doc} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${compressed}
    DEPENDS ${source} VERBATIM)
  add_custom_target(doc_${package}_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# A GUI program's menu entry and icons: desktop/NAME.desktop, NAME.svg and
# NAME-SIZE.png in the calling folder.
function(ens_install_desktop component name)
  set(here ${CMAKE_CURRENT_SOURCE_DIR}/desktop)
  install(FILES ${here}/${name}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${component})
  install(FILES ${here}/${name}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ${component})
  foreach(size 48 128)
    install(FILES ${here}/${name}-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME ${name}.png COMPONENT ${component})
  endforeach()
endfunction()
