// The history's instants are the time layer's. These names remain for the
// callers that still spell them history::.
#pragma once

#include "base/time/time.hpp"

namespace skav::history {

using time::add_seconds;
using time::CivilDate;
using time::civil_from_days;
using time::DateTime;
using time::days_from_civil;
using time::from_local;
using time::is_representable;
using time::is_valid_date;
using time::now_local;
using time::parse_rfc3339;
using time::to_display;
using time::to_rfc3339;
using time::weekday_from_days;

}  // namespace skav::history
