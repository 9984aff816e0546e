// The record tests' table of refused documents: each text must fail to read, with a message
// that starts as given.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.hpp"

namespace brevane_protocol {

struct Refusal {
  std::string text;
  std::string message;  // the start of the error message
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = read_document<T>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.text;
  }
}

}  // namespace brevane_protocol
