#pragma once
// The file layer's fault injection under the name the database's tests and their users know.
#include "base/file/testing/faulty_file_system.h"

namespace brackenfold::database::testing {

using base::file::testing::FaultyFileSystem;

}  // namespace brackenfold::database::testing
