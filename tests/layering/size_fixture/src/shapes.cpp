// The size check's fixture: it runs with a 30-line file bound and a 6-line
// function bound.
#include <string>

struct Box {
  Box() : width_{1}, height_(2) {
    grow();
    grow();
    grow();
    grow();
    grow();
  }
  void grow() { ++width_; }
  int width_;
  int height_;
};

int area(int w,
         int h) {
  const auto twice = [](int x) {
    return 2 * x;
  };
  if (w > h) {
    return twice(w) * h;
  }
  return w * h;
}

std::string label() { return "}{"; }  // a brace in a literal is no code
