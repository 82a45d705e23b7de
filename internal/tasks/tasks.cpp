#include "internal/tasks/tasks.h"

namespace loadwarden::tasks {

std::vector<brackenfold::task::Task> New(const Inputs& in) {
  return brackenfold::task::Combine({brackenfold::prime::observer::TaskObserver(in.observer),
                                     devicemanager::TaskStore(in.deviceStore),
                                     {devicemanager::TaskWatcher(in.deviceWatcher)}});
}

}  // namespace loadwarden::tasks
