/* Prints the bcrypt hash ($2a$, cost 10) of its argument, as the setup page
 * stores a password: for tests that write a set-up configuration by hand. */
#include <crypt.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: bcrypt_hash PASSWORD\n", stderr);
    return 2;
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", 10, NULL, 0, salt, sizeof salt)) return 1;
  struct crypt_data data = {0};
  const char* hash = crypt_rn(argv[1], salt, &data, sizeof data);
  if (!hash || hash[0] == '*') return 1;
  puts(hash);
  return 0;
}
