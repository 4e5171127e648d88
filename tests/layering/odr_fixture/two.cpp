// Reads corners from a Shape whose double sides and extra member give it another layout than
// one.cpp's.
struct Shape {
  double sides;
  long corners;
  virtual ~Shape();
};
int corners_of(const Shape& s) { return static_cast<int>(s.corners); }
