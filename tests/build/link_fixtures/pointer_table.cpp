// A table of string pointers: every entry is an absolute address.
static const char *const names[] = {"alpha", "beta", "gamma"};

extern "C" const char *zimg_bad(unsigned i) { return names[i % 3]; }
