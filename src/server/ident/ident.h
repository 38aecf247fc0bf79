// The front door of identification for the rooms below it that act on identified files (the
// Files page's edits): identifying (identify.h, films.h, episodes.h), the state and reason of
// each file (identstate.h), placing by hand or in bulk (matching.h, placing.h), a series'
// files (showfiles.h), the labels of titles (titlelabels.h) and the metadata settings
// (metasettings.h). The rest of the room is its inside.
#pragma once

#include "server/ident/episodes.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/ident/titlelabels.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/placing.h"
#include "server/ident/showfiles.h"
