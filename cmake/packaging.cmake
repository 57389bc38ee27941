# SPDX-License-Identifier: MIT
# Installation, the CMake and pkg-config package files, and the two Debian
# packages: `statprobe` (the commands, the demo server, their manual pages,
# the exporter's systemd unit, its Grafana dashboard and alert rules) and
# `libstatprobe-dev` (the static library, its headers and package files).
#
# The work runs once the top-level CMakeLists.txt has been read in full, so
# targets defined after the line that includes this file (statprobe-batch)
# and link libraries added to statprobe_lib anywhere are seen.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STATPROBE_MAINTAINER "statprobe maintainers <maintainers@statprobe.dev>")
set(STATPROBE_RUNTIME_PACKAGE statprobe)
set(STATPROBE_DEVELOPMENT_PACKAGE libstatprobe-dev)

# --- what users of the static library link ------------------------------------
# A static library carries none of its own dependencies, so every item
# statprobe_lib links (as written in its target_link_libraries) must reach
# statprobeConfig.cmake, statprobe.pc and the -dev package's Depends. One line
# per item:
#   statprobe_link_dependency(<item>
#     [CMAKE <find_dependency arguments>]   the config finds the item's target
#     [PKG_CONFIG <module>]                 Requires.private; for PkgConfig::<P>
#                                           items the config also imports it
#     [LIBS <flags>...]                     Libs.private
#     [DEBIAN <package>])                   the -dev package depends on it
# Only the items statprobe_lib links are used. A plain library name without a
# line here becomes -l<name>; any other unknown item stops the configuration.
function(statprobe_link_dependency item)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CMAKE;PKG_CONFIG;DEBIAN" "LIBS")
  foreach(field CMAKE PKG_CONFIG DEBIAN LIBS)
    set_property(GLOBAL PROPERTY "statprobe_dependency_${item}_${field}" "${arg_${field}}")
  endforeach()
  set_property(GLOBAL PROPERTY "statprobe_dependency_${item}" TRUE)
endfunction()

statprobe_link_dependency(Boost::json CMAKE "boost_json 1.81 CONFIG" LIBS -lboost_json
  DEBIAN libboost-json1.81-dev)
statprobe_link_dependency(Boost::headers CMAKE "boost_headers 1.81 CONFIG" DEBIAN libboost1.81-dev)
statprobe_link_dependency(Boost::boost CMAKE "boost_headers 1.81 CONFIG" DEBIAN libboost1.81-dev)
statprobe_link_dependency(Threads::Threads CMAKE Threads LIBS -pthread DEBIAN libc6-dev)
statprobe_link_dependency(anl LIBS -lanl DEBIAN libc6-dev)
statprobe_link_dependency(dl LIBS -ldl DEBIAN libc6-dev)
# Debian 12's c-ares has a pkg-config file (libcares) and no CMake package.
statprobe_link_dependency(PkgConfig::CARES PKG_CONFIG libcares DEBIAN libc-ares-dev)
statprobe_link_dependency(PkgConfig::cares PKG_CONFIG libcares DEBIAN libc-ares-dev)
statprobe_link_dependency(PkgConfig::LIBCARES PKG_CONFIG libcares DEBIAN libc-ares-dev)
statprobe_link_dependency(c-ares::cares CMAKE "c-ares CONFIG" PKG_CONFIG libcares DEBIAN libc-ares-dev)
statprobe_link_dependency(cares PKG_CONFIG libcares DEBIAN libc-ares-dev)

# Sets, in the caller's scope, STATPROBE_CONFIG_DEPENDENCIES (CMake code),
# STATPROBE_PC_REQUIRES_PRIVATE, STATPROBE_PC_LIBS_PRIVATE and
# STATPROBE_DEVELOPMENT_DEPENDS from what the given targets link.
function(statprobe_collect_link_dependencies)
  set(items)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    set(linked)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS linked interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      # The targets collected are installed together: one names another.
      if(item AND NOT item MATCHES "-NOTFOUND$" AND NOT item IN_LIST ARGN)
        list(APPEND items "${item}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES items)

  set(config "include(CMakeFindDependencyMacro)\n")
  set(requires)
  set(libs)
  set(depends)
  foreach(item IN LISTS items)
    get_property(known GLOBAL PROPERTY "statprobe_dependency_${item}")
    if(NOT known)
      if(item MATCHES "^[A-Za-z0-9_.+-]+$" AND NOT TARGET ${item})
        list(APPEND libs "-l${item}")
        continue()
      endif()
      message(FATAL_ERROR "${target} links ${item}, which the package files do not name: "
        "add a statprobe_link_dependency line for it in ${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
    endif()
    foreach(field CMAKE PKG_CONFIG DEBIAN LIBS)
      get_property(${field} GLOBAL PROPERTY "statprobe_dependency_${item}_${field}")
    endforeach()
    if(CMAKE)
      string(APPEND config "find_dependency(${CMAKE})\n")
    elseif(PKG_CONFIG AND item MATCHES "^PkgConfig::(.+)$")
      set(prefix "${CMAKE_MATCH_1}")
      string(APPEND config
        "if(NOT TARGET ${item})\n"
        "  find_dependency(PkgConfig)\n"
        "  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${PKG_CONFIG})\n"
        "  if(NOT ${prefix}_FOUND)\n"
        "    set(statprobe_NOT_FOUND_MESSAGE \"statprobe needs the pkg-config module ${PKG_CONFIG}\")\n"
        "    set(statprobe_FOUND FALSE)\n"
        "    return()\n"
        "  endif()\n"
        "endif()\n")
    endif()
    list(APPEND requires ${PKG_CONFIG})
    list(APPEND libs ${LIBS})
    list(APPEND depends ${DEBIAN})
  endforeach()
  foreach(list requires libs depends)
    list(REMOVE_DUPLICATES ${list})
  endforeach()
  list(JOIN requires " " requires)
  list(JOIN libs " " libs)
  list(JOIN depends ", " depends)
  set(STATPROBE_CONFIG_DEPENDENCIES "${config}" PARENT_SCOPE)
  set(STATPROBE_PC_REQUIRES_PRIVATE "${requires}" PARENT_SCOPE)
  set(STATPROBE_PC_LIBS_PRIVATE "${libs}" PARENT_SCOPE)
  set(STATPROBE_DEVELOPMENT_DEPENDS "${depends}" PARENT_SCOPE)
endfunction()

# --- pieces ----------------------------------------------------------------------

# Gzips `source` into the build tree as `name` when the default target builds;
# the path of the result is left in `output`.
function(statprobe_gzip source name output)
  set(result "${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}")
  string(REGEX REPLACE "\\.gz$" "" plain "${result}")
  add_custom_command(OUTPUT "${result}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${plain}"
    COMMAND gzip -9 -n -f "${plain}"
    DEPENDS "${source}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS "${result}")
  set(${output} "${result}" PARENT_SCOPE)
endfunction()

# The pkg-config file finds its prefix from its own place, so it stays right
# when the tree is installed elsewhere (`cmake --install --prefix`, DESTDIR,
# CPack's staging, a scratch root) and for multiarch library directories.
function(statprobe_write_pkg_config_file)
  foreach(dir LIBDIR INCLUDEDIR)
    set(value "${CMAKE_INSTALL_${dir}}")
    if(NOT IS_ABSOLUTE "${value}")
      set(value "\${prefix}/${value}")
    endif()
    set(STATPROBE_PC_${dir} "${value}")
  endforeach()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(STATPROBE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    cmake_path(SET pc_dir NORMALIZE "/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    file(RELATIVE_PATH up "${pc_dir}" "/")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(STATPROBE_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/statprobe.pc.in" statprobe.pc @ONLY)
endfunction()

# On a stripped install (`cmake --install --strip`, CPack), also drops what
# plain strip leaves: the compiler's .comment and .note sections, and the debug
# information of the static library's objects, as Debian's own packages do.
function(statprobe_strip_further target dir component)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  set(options --remove-section=.comment --remove-section=.note)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND options --strip-debug --enable-deterministic-archives)
  endif()
  list(JOIN options " " options)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "\${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" ${options} \"\$ENV{DESTDIR}${dir}/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

# The top entry of the Debian changelog must name the version being packaged.
function(statprobe_check_changelog changelog)
  file(STRINGS "${changelog}" top LIMIT_COUNT 1)
  if(NOT top MATCHES "^[a-z0-9.+-]+ \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "${changelog} has no entry for version ${PROJECT_VERSION} at its top")
  endif()
endfunction()

# --- install rules and packages --------------------------------------------------

function(statprobe_packaging)
  set(runtime COMPONENT runtime)
  set(development COMPONENT development)

  # The commands and their manual pages; the demo server too, so that an
  # installed package has a server to try them against.
  foreach(command statprobe statprobe-batch statprobe-exporter statprobe-demo)
    if(TARGET ${command})
      install(TARGETS ${command} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${runtime})
      statprobe_strip_further(${command} ${CMAKE_INSTALL_BINDIR} runtime)
    endif()
  endforeach()
  # The game list the commands read (statprobe/games.h).
  install(FILES "${PROJECT_SOURCE_DIR}/lib/data/games.tsv" DESTINATION ${CMAKE_INSTALL_DATADIR}/statprobe ${runtime})
  foreach(page statprobe.1 statprobe-batch.1 statprobe-exporter.1 statprobe-demo.1)
    if(EXISTS "${PROJECT_SOURCE_DIR}/doc/${page}")
      statprobe_gzip("${PROJECT_SOURCE_DIR}/doc/${page}" "${page}.gz" gzipped)
      install(FILES "${gzipped}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${runtime})
    endif()
  endforeach()

  # The exporter's unit, installed disabled (the packages run no scripts):
  # under /lib/systemd/system for a /usr install as Debian wants it, else
  # under the prefix; its ExecStart names the installed binary.
  if(TARGET statprobe-exporter)
    file(READ "${PROJECT_SOURCE_DIR}/systemd/statprobe-exporter.service" unit)
    string(REPLACE "/usr/bin/statprobe-exporter" "${CMAKE_INSTALL_FULL_BINDIR}/statprobe-exporter" unit "${unit}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/packaging/statprobe-exporter.service" "${unit}")
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(unit_dir /lib/systemd/system)
    else()
      set(unit_dir lib/systemd/system)
    endif()
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/statprobe-exporter.service" DESTINATION ${unit_dir} ${runtime})
  endif()

  # The Grafana dashboard and the Prometheus alert rules for the exporter's
  # (and the batch textfile's) metrics.
  if(TARGET statprobe-exporter)
    install(FILES "${PROJECT_SOURCE_DIR}/dashboards/statprobe.json"
      DESTINATION ${CMAKE_INSTALL_DATADIR}/statprobe/dashboards ${runtime})
    install(FILES "${PROJECT_SOURCE_DIR}/alerts/statprobe.rules.yml"
      DESTINATION ${CMAKE_INSTALL_DATADIR}/statprobe/alerts ${runtime})
  endif()

  # The library, its headers and its package files.
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/statprobe)
  install(TARGETS statprobe_lib statprobe_asio EXPORT statprobeTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} ${development})
  statprobe_strip_further(statprobe_lib ${CMAKE_INSTALL_LIBDIR} development)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/lib/include/statprobe" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${development})
  install(EXPORT statprobeTargets NAMESPACE statprobe:: DESTINATION ${cmake_dir} ${development})

  statprobe_collect_link_dependencies(statprobe_lib statprobe_asio)
  configure_package_config_file(cmake/statprobeConfig.cmake.in statprobeConfig.cmake
    INSTALL_DESTINATION ${cmake_dir}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(statprobeConfigVersion.cmake COMPATIBILITY SameMinorVersion)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/statprobeConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/statprobeConfigVersion.cmake"
    DESTINATION ${cmake_dir} ${development})
  statprobe_write_pkg_config_file()
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/statprobe.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${development})

  # Each package's copyright and changelog.
  set(debian "${PROJECT_SOURCE_DIR}/cmake/debian")
  statprobe_check_changelog("${debian}/changelog")
  statprobe_gzip("${debian}/changelog" changelog.gz changelog)
  foreach(component runtime development)
    string(TOUPPER ${component} upper)
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${STATPROBE_${upper}_PACKAGE})
    install(FILES "${debian}/copyright" "${changelog}" DESTINATION ${doc_dir} COMPONENT ${component})
  endforeach()

  # The Debian packages: `cpack` in a build tree configured with
  # -DCMAKE_INSTALL_PREFIX=/usr and the multiarch libdir (scripts/package.sh).
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME statprobe)
  set(CPACK_PACKAGE_VENDOR "The statprobe authors")
  set(CPACK_PACKAGE_CONTACT "${STATPROBE_MAINTAINER}")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  # Install rules of other components stay out of the packages.
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STATPROBE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${STATPROBE_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  # Unicode classification, for quoting non-ASCII text in messages, is loaded
  # when first needed.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libicu72)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [[
asks a game server which status protocol it speaks and who is on it
statprobe tries the Minecraft status exchange over TCP, the Minecraft query
over UDP and the Source engine server query over UDP at once against one
address, keeps the answer of the highest priority and prints one JSON
document: the protocol, the server's name, its player counts and names, and
the protocol's own answer.]])
  if(TARGET statprobe-batch)
    string(APPEND CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "\nstatprobe-batch reads many addresses and prints one JSON line for each.")
  endif()
  if(TARGET statprobe-exporter)
    string(APPEND CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "\nstatprobe-exporter probes one address per Prometheus scrape and answers\n"
      "its metrics; a systemd unit for it is installed, disabled, and a\n"
      "Grafana dashboard and Prometheus alert rules under /usr/share/statprobe.")
  endif()
  if(TARGET statprobe-demo)
    string(APPEND CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "\nstatprobe-demo is a canned game server on loopback to try them against.")
  endif()

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${STATPROBE_DEVELOPMENT_PACKAGE})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${STATPROBE_DEVELOPMENT_DEPENDS}")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [[
game server status detection for C++ programs (static library)
The statprobe library asks a game server which of three status protocols it
speaks (Minecraft status, Minecraft query, Source engine query) and what it
reports, and writes the same JSON report as the statprobe command.
This package holds the static library, its C++20 headers, a CMake package
(find_package(statprobe)) and a pkg-config file (statprobe).
]])
  include(CPack)
endfunction()

cmake_language(DEFER CALL statprobe_packaging)
