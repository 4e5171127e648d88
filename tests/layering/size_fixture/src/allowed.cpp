// Over both bounds, and allowed both.
int long_but_allowed(int x) {
  x += 1;
  x += 2;
  x += 3;
  x += 4;
  x += 5;
  return x;
}
int a1;
int a2;
int a3;
int a4;
int a5;
int a6;
int a7;
int a8;
int a9;
int a10;
int a11;
int b0;
int b1;
int b2;
int b3;
int b4;
int b5;
int b6;
int b7;
int b8;
int b9;
int b10;
int b11;
