#include "lib.hpp"

// never_called(...) in a comment is no call, nor is "never_called(" text.
int counted(int n) { return n > 0 && counted(n - 1) > 0 ? 1 : 0; }
std::string never_called(const std::string& s) { return s + "never_called()"; }
bool as_value(int n) { return n == 0; }
int kept_for_later(int n) { return n; }
double Shape::area() const { return 1.0; }
double Shape::perimeter() const { return 4.0; }
