// Stands in for a downloaded installer: writes "installer-ran.txt" into its
// current directory with one argument per line, then ends.
#include <cstdio>

int main(int argc, char** argv) {
  std::FILE* f = std::fopen("installer-ran.txt.tmp", "w");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return std::rename("installer-ran.txt.tmp", "installer-ran.txt") == 0 ? 0 : 1;
}
