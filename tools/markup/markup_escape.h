// Text put into HTML or SVG: the markup characters as entities, control
// characters (not allowed in XML 1.0 text) as '?'.
#pragma once

#include <string>

namespace ts188cli {

std::string MarkupEscaped(const std::string& text);

}  // namespace ts188cli
