// Helpers shared by the jsonx .cpp files only; not part of the module's interface, so no other
// module includes this header.
#pragma once

#include <string>

#include "jsonx/jsonx.h"

namespace orva::jsonx {

// The text as a float, whatever the process locale; errors read "parsing "x": invalid syntax" or
// "... value out of range" (an underflow is not an error).
Result<double> parseFloat64(const std::string& text);
Result<float> parseFloat32(const std::string& text);

}  // namespace orva::jsonx
