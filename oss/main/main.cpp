// The file storage service's entry point. Everything else lives in the oss_service library, which the
// service's tests link too.

#include <malloc.h>

#include "oss/main/run.h"

int main() {
  // Blocks of 4 MiB and more (the parts of uploads) are mapped on their own and go back to the system
  // when freed. Left to itself, glibc raises this threshold after the first such free, and later parts
  // come from its arenas, where freed blocks between others stay resident: the process grew past its
  // uploads' windows.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  return oss::Run();
}
