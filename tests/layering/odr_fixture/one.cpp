// Defines Shape one way; two.cpp defines it another, same.cpp the same way.
struct Shape {
  int sides;
  virtual ~Shape();
};
Shape::~Shape() = default;
int sides_of(const Shape& s) { return s.sides; }
