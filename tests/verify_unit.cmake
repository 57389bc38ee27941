# SPDX-License-Identifier: MIT
# The systemd unit as systemd-analyze reads it: `verify` finds nothing wrong
# (with ExecStart pointed at the built binary, which is not installed here),
# and `security` rates its exposure at most MAX_EXPOSURE.
#   cmake -DUNIT=… -DBINARY=… -DWORK=… -DMAX_EXPOSURE=… -P verify_unit.cmake
file(READ "${UNIT}" text)
string(REPLACE "/usr/bin/statprobe-exporter" "${BINARY}" text "${text}")
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(name "${UNIT}" NAME)
file(WRITE "${WORK}/${name}" "${text}")
execute_process(COMMAND systemd-analyze verify --man=no "${WORK}/${name}"
  RESULT_VARIABLE verified OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT verified EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify: ${verified}\n${out}${err}")
endif()
execute_process(COMMAND systemd-analyze security --offline=yes --no-pager "${WORK}/${name}"
  RESULT_VARIABLE rated OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "Overall exposure level for [^:]*: ([0-9.]+)")
  message(FATAL_ERROR "systemd-analyze security said: ${out}${err}")
endif()
set(exposure "${CMAKE_MATCH_1}")
message(STATUS "exposure ${exposure}")
if(exposure GREATER MAX_EXPOSURE)
  message(FATAL_ERROR "exposure ${exposure} is above ${MAX_EXPOSURE}")
endif()
