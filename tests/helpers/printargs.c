/* Prints each argument on its own line as [arg]; "--stderr" as the first
   argument sends the rest to standard error instead. Exits with the status
   given by "--exit N" when present. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  FILE* out = stdout;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && strcmp(argv[i], "--stderr") == 0) {
      out = stderr;
      continue;
    }
    if (strcmp(argv[i], "--exit") == 0 && i + 1 < argc) status = atoi(argv[i + 1]);
    fprintf(out, "[%s]\n", argv[i]);
  }
  return status;
}
