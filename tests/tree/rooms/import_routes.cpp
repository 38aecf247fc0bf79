// A unit that includes a header of the import room, compiled as a room below it and as the
// assembly room would compile it (tests/tree/CMakeLists.txt).
#include "server/import/routes.h"
