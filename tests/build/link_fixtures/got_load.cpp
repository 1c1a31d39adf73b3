// A GOT load the linker cannot relax: the ADRP and the LDR are not adjacent,
// so the code really reads its address from a GOT entry.
extern "C" int zimg_value;
int zimg_value = 7;

extern "C" int zimg_bad() {
  int *p;
  __asm__("adrp %0, :got:zimg_value\n\tnop\n\tldr %0, [%0, :got_lo12:zimg_value]" : "=r"(p));
  return *p;
}
