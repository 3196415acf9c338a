// Small helpers every test suite here uses: waiting for a condition with a
// deadline, counting what arrived, naming parameterised cases.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "process.h"

namespace upecho::test {

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
bool eventually(const std::function<bool()>& condition, milliseconds timeout = kPatience);

// Occurrences of `piece` in `text` that do not overlap. Counted, not just
// found: a port or descriptor number in an announcement may come round again.
std::size_t countOf(const std::string& text, const std::string& piece);

// Test names from a case's `name` member: INSTANTIATE_TEST_SUITE_P(..., caseName<Case>).
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace upecho::test
