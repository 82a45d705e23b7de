/*
 * Builds the starting settings record, moving the two directory strings in without copying them.
 */
#include "brackenfold/config/default.h"

namespace brackenfold::config {

Default NewCanonicalDefault(std::string workDir, std::string configDir) {
  Default d;
  d.WorkDir = std::move(workDir);
  d.ConfigDir = std::move(configDir);
  return d;
}

}  // namespace brackenfold::config
