// The parallel helpers live in base/parallel.hpp; these names remain for
// the callers that still spell them types::.
#pragma once

#include "base/parallel.hpp"

namespace skav::types {

using skav::parallel_batches;
using skav::prefer_huge_pages;
using skav::usable_cores;

}  // namespace skav::types
