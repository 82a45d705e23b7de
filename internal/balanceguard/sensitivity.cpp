/*
 * Checks a configured text against the known names and turns it into a share; neither method calls
 * the other, so Value() works without a prior Validate().
 */
#include "internal/balanceguard/sensitivity.h"

#include "base/peer_text.h"

namespace loadwarden::balanceguard {

base::Result<void> Sensitivity::Validate() const {
  if (text_ == "conservative" || text_ == "balanced" || text_ == "aggressive") return {};
  return base::Fail(base::Error::Kind(base::ErrorKind::kInvalid,
                                      "config: invalid sensitivity value {}",
                                      base::QuotePeerText(text_)));
}

double Sensitivity::Value() const {
  if (text_ == "conservative") return 0.8;
  if (text_ == "aggressive") return 0.95;
  // Both "balanced" and unknown texts end here.
  return 0.9;
}

}  // namespace loadwarden::balanceguard
