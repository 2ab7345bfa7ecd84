// Operating-system error texts in the one form the program shows them:
// "Permission denied (os error 13)".
#pragma once

#include <string>

namespace talvo {

std::string os_error_text(int error_number);

// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace talvo
