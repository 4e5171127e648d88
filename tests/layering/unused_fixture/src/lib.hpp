#pragma once
#include <string>

// Called from the fixture's own code.
int counted(int n);
// Named nowhere but here and at its definition.
std::string never_called(const std::string& s);
// Taken by address only.
bool as_value(int n);
// On the allow-list.
int kept_for_later(int n);

struct Shape {
  // Called through an object.
  double area() const;
  // Never called.
  double perimeter() const;
};
