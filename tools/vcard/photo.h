// The holder photo of the virtual ID card: photo.jpg of this folder, embedded at build time.
#pragma once

#include <string_view>

namespace orva::vcard {

extern const std::string_view kPhotoJpeg;

}  // namespace orva::vcard
