// SPDX-License-Identifier: MIT
// What this exporter was built from, for statprobe_exporter_build_info and
// the status page: the project's version, the git revision the build was
// configured at ("unknown" outside a git checkout; nothing is fetched) and
// the compiler.
#pragma once

#include <string_view>

namespace statprobe::exporter {

struct BuildInfo {
  std::string_view version;
  std::string_view revision;
  std::string_view compiler;
};

const BuildInfo& buildInfo();

}  // namespace statprobe::exporter
