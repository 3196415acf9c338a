// Small helpers every test suite here uses: waiting for a condition with a
// deadline, counting what arrived, naming parameterised cases.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "process.h"

namespace upecho::test {

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
bool eventually(const std::function<bool()>& condition, milliseconds timeout = kPatience);

// Occurrences of `piece` in `text` that do not overlap. Counted, not just
// found: a port or descriptor number in an announcement may come round again.
std::size_t countOf(const std::string& text, const std::string& piece);

// What a parameter is called: its `name` member; for a tuple of them (a
// program and a case, say), the names of those that have one, joined by "_".
template <typename Value, typename = void>
struct HasName : std::false_type {};
template <typename Value>
struct HasName<Value, std::void_t<decltype(std::declval<const Value&>().name)>> : std::true_type {};

template <typename Value>
std::string nameOf(const Value& value) {
  if constexpr (HasName<Value>::value) {
    return value.name;
  } else {
    return "";
  }
}

template <typename... Values>
std::string nameOf(const std::tuple<Values...>& values) {
  std::string joined;
  std::apply([&](const auto&... value) {
    ((joined += (joined.empty() || nameOf(value).empty() ? "" : "_") + nameOf(value)), ...);
  }, values);
  return joined;
}

// Test names from the parameter's names: INSTANTIATE_TEST_SUITE_P(..., caseName<Param>).
template <typename Param>
std::string caseName(const testing::TestParamInfo<Param>& info) {
  return nameOf(info.param);
}

}  // namespace upecho::test
