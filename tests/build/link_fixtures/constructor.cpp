// A global whose initial value needs code: a constructor that nothing would
// run before the entry point.
extern "C" int zimg_counter();
struct counter {
  int value;
  counter() : value(zimg_counter()) {}
};
counter global_counter;

extern "C" int zimg_counter() { return 3; }
extern "C" int zimg_bad() { return global_counter.value; }
