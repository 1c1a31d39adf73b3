// A class with virtual functions: its vtable holds absolute addresses, and so
// does the vtable pointer of its statically initialised global object.
struct shape {
  virtual int area() const;
};
struct square : shape {
  int area() const override;
};
int shape::area() const { return 1; }
int square::area() const { return 4; }
square the_square;

extern "C" int zimg_bad() {
  const shape *volatile p = &the_square;  // keeps the call virtual
  return p->area();
}
