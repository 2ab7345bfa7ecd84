// Names of table rows in test names: short and readable instead of the row's bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::test_support {

// A parameterised test's name from the row's description: letters and digits kept, every other
// run of characters one "_", cut to 48 characters, after the row's index so that names stay unique.
inline std::string case_name(std::string_view text, std::size_t index) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (unsigned char c : text) {
    if (name.size() >= 48) break;
    if (std::isalnum(c)) {
      if (gap) name += '_';
      name += static_cast<char>(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

}  // namespace talvo::test_support
