#include "brackenfold/task/task.h"

namespace brackenfold::task {

std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists) {
  std::vector<Task> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

}  // namespace brackenfold::task
