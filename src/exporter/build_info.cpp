// SPDX-License-Identifier: MIT
// The values come from CMake (cmake/build_info.cmake), as definitions of
// this file alone, so a new revision rebuilds nothing else.
#include "exporter/build_info.h"

#ifndef STATPROBE_VERSION
#define STATPROBE_VERSION "unknown"
#endif
#ifndef STATPROBE_REVISION
#define STATPROBE_REVISION "unknown"
#endif
#ifndef STATPROBE_COMPILER
#define STATPROBE_COMPILER "unknown"
#endif

namespace statprobe::exporter {

const BuildInfo& buildInfo() {
  static constexpr BuildInfo kInfo{STATPROBE_VERSION, STATPROBE_REVISION, STATPROBE_COMPILER};
  return kInfo;
}

}  // namespace statprobe::exporter
