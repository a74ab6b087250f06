// Texts from input files shown in messages: the library's helpers, named in
// the tool's namespace.
#pragma once

#include <tessel/text.hpp>

namespace tessel_script {

using tessel::escaped_text;
using tessel::quoted_text;

}  // namespace tessel_script
