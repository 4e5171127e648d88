// Doubles sides through a Shape matching one.cpp's token for token, as the one-definition rule
// requires.
struct Shape {
  int sides;
  virtual ~Shape();
};
int twice_the_sides(const Shape& s) { return 2 * s.sides; }
