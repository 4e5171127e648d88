/*
 * Names three of the library's functions: by address, through an object and by plain call.
 */
#include "lib.hpp"

bool (*const check)(int) = &as_value;
double both(const Shape& s) { return s.area() * counted(2); }
