// Path text: joining names and taking a path's folder, worked out on the text alone. The file
// operations themselves go through the file-system seam, platform/fs.h; the names below keep
// callers that include this header building.
#pragma once

#include <string>
#include <string_view>

namespace orva {

std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);

}  // namespace orva

#include "platform/fs.h"  // IWYU pragma: export

namespace orva {

using platform::AtomicWriteOptions;
using platform::fileExists;
using platform::makeDirs;
using platform::readFile;
using platform::syncDir;
using platform::writeFileAtomic;
using platform::writeFileInPlace;
using platform::WriteMode;

}  // namespace orva
