#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kestrova::testing {

// Names parameterised cases after their `name` field.
struct CaseNamer {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
    return param.param.name;
  }
};
inline constexpr CaseNamer CaseName;

}  // namespace kestrova::testing
