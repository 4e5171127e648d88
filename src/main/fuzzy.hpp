// Name matching moved to base/fuzzy; this header stays for the callers that
// still include it here.
#pragma once

#include "base/fuzzy/fuzzy.hpp"
