// The container's balance guard slots: so far the capability detector, which the max guard's
// charger snapshots read as well.
#include <utility>

#include "cmd/graph.h"

namespace loadwarden::cmd {

std::shared_ptr<charger::Detector> Graph::getBalanceGuardDetector() {
  return Lazy(balanceGuardDetector_, "balance guard detector",
              [&] { return balanceguard::NewDetector(getDeviceStore()); });
}

}  // namespace loadwarden::cmd
