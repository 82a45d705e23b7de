// The main of every package's test binary: gtest's, plus the labels. `--lw_label=<label>` with
// `--lw_labels=<every label the binary runs as>` selects the tests of that label from what the
// tests declared (base/testing/labels.h); without them every test runs, as with gtest's own main.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/testing/labels.h"

int main(int argc, char** argv) {
  std::string_view label, labels;
  // A death test's child is this binary again with the test's own filter: it runs as told.
  bool death_test_child = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--lw_label=")) label = arg.substr(11);
    if (arg.starts_with("--lw_labels=")) labels = arg.substr(12);
    if (arg.starts_with("--gtest_internal_run_death_test")) death_test_child = true;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!label.empty() && !death_test_child) {
    auto filter = base::testing::LabelFilter(label, labels, GTEST_FLAG_GET(filter));
    if (!filter) {
      std::fprintf(stderr, "%s: %s\n", argv[0], filter.error().what());
      return 2;
    }
    GTEST_FLAG_SET(filter, *filter);
    base::testing::SetRunningLabel(label);
  }
  return RUN_ALL_TESTS();
}
