/* The host interface as a C program sees it: the header compiles as C99
 * without C++, and a table a C host fills carries its size and revision
 * first, where the module reads them. */
#include <stddef.h>
#include <stdio.h>

#include "host/DMHostInterface.h"

int main(void) {
  DMHostInterface table = {0};
  table.size = (uint32_t)sizeof table;
  table.version = DMHOST_INTERFACE_VERSION;
  const size_t revision3End =
      offsetof(DMHostInterface, WriteDiagnostic) + sizeof table.WriteDiagnostic;
  if (offsetof(DMHostInterface, size) != 0 || offsetof(DMHostInterface, version) != 4) {
    fputs("c_header_check: the table does not start with its size and revision\n", stderr);
    return 1;
  }
  if (table.size < revision3End || table.version != 3u) {
    fputs("c_header_check: the table does not hold revision 3\n", stderr);
    return 1;
  }
  return 0;
}
