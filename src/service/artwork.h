// The program's own artwork, built into it: the console logo (PNG, 480 x 159) and the application
// icon (a Windows icon file with 32-bit images of 16 to 256 pixels). Both are drawn at build time
// by artwork/make_artwork.cpp, the one source of the mark and the wordmark.
#pragma once

#include <string_view>

namespace orva::service::artwork {

std::string_view logoPNG();
std::string_view appIcon();

}  // namespace orva::service::artwork
