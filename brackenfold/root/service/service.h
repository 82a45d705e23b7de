#pragma once
// The two roles a component plays towards the application: started and stopped with it, and
// emptied by a factory reset.
//
//   app = NewCoreAppBuilder(env).WithServices(database, executor).WithResetter(database).Build();
//
// Services are started in list order and stopped in the same list order; resetters run in list
// order after the application (its services included) has stopped, so Reset must work on a
// stopped component.
#include "base/error.h"

namespace brackenfold::root {

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop() = 0;
};

class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual base::Result<void> Reset() = 0;
};

}  // namespace brackenfold::root
