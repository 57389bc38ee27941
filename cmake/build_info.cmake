# SPDX-License-Identifier: MIT
# The exporter's build information: the git revision at configure time (no
# network; "unknown" without git or outside a checkout) and the compiler.
set(STATPROBE_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND revision MATCHES "^[0-9a-f]+$")
    set(STATPROBE_REVISION "${revision}")
  endif()
endif()
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/exporter/build_info.cpp PROPERTIES COMPILE_DEFINITIONS
  "STATPROBE_VERSION=\"${PROJECT_VERSION}\";STATPROBE_REVISION=\"${STATPROBE_REVISION}\";STATPROBE_COMPILER=\"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\"")
