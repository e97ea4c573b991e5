#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "agent/pkg/config/config.h"

namespace nuvra::config {

// A configuration holding only the given YAML document (no built-in
// defaults); a document that does not read fails the test.
inline std::shared_ptr<Config> FromYAML(std::string_view yaml) {
  std::shared_ptr<Config> c = New();
  c->SetConfigType("yaml");
  auto st = c->ReadConfig(yaml);
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

}  // namespace nuvra::config
