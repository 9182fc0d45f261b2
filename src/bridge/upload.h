// The pure rules of the result upload: which check of a queue a result belongs to, and how a
// device result becomes the value written into that check (unit, flag, reference range). The
// upload loop itself (spool passes, cloud calls, signers) is a part of Bridge (bridge.h).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "bridge/cloud/api.h"
#include "bridge/records.h"

namespace orva::bridge {

// Longest flag and reference range, in bytes, that a check accepts.
inline constexpr size_t kMaxFlagBytes = 10;
inline constexpr size_t kMaxRangeBytes = 255;

// The laboratory check for our test code (trimmed, ASCII case ignored); specimen, when not empty,
// picks among checks of the same code. None when nothing fits or the choice is ambiguous.
std::optional<check> findCheck(const std::vector<check>& checks, std::string_view ourCode, std::string_view specimen);

// The value of r written into c. rangePolicy is ResultOptions.Range: "device" always takes the
// device's range, "system" never does, anything else takes it only for a check without range texts.
labUpdate newLabUpdate(const check& c, const Result& r, std::string_view rangePolicy);

}  // namespace orva::bridge
