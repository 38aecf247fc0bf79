// A unit that includes a header inside the import room, compiled as another room (even the
// assembly, which may include every front door) and as the import room itself
// (tests/tree/CMakeLists.txt).
#include "server/import/detail/paths.h"
