/*
 * Looks up the two built-in images by file name, giving an empty view when one is absent.
 */
#include "service/artwork.h"

#include "embedded/artwork.h"

namespace orva::service::artwork {

std::string_view logoPNG() { return embedded::artwork().find("logo.png").value_or(""); }
std::string_view appIcon() { return embedded::artwork().find("app.ico").value_or(""); }

}  // namespace orva::service::artwork
