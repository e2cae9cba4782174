// GET /acq/show, /acq/show-all and /acq/list: what the root holds.
//
// Every file-system call runs on the runtime's blocking pool; names go
// through the store's one name owner (names.hpp), read as EntryUse::Read: an
// entry that is a link to an acquisition is that acquisition under the
// link's name, wherever it lies; a name that breaks the name rule (a
// backslash, a control character, not UTF-8) is none, and the listings show
// exactly the names that /acq/show takes.
#pragma once

namespace zederid_or::web_api {

class Router;

// Adds the three routes:
//
// GET /acq/show, query AcquisitionShowParams: 200 AcquisitionDetails (the
// details whose flag is present and not 0, the others null);
// NoSuchAcquisition (400), also for one that went (removed, moved, replaced)
// while its details were read; Unknown (500) when a requested detail of an
// acquisition that stayed cannot be read.
//
// GET /acq/show-all, query AcquisitionShowAllParams: 200 name -> details of
// every acquisition that /acq/list would list, less those that went while
// the listing read them; Unknown (500) when a detail of one that stayed
// cannot be read (no partial map then).
//
// GET /acq/list: 200 AcquisitionList in directory order; a root that cannot
// be read lists nothing. Names that break the name rule (not UTF-8
// included), dangling links and links to files or loops are left out.
void register_acquisition_detail_routes(Router& router);

}  // namespace zederid_or::web_api
