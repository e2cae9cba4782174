// GET /acq/show, /acq/show-all and /acq/list: what the root holds.
//
// Every file-system call runs on the runtime's blocking pool; names go
// through the store's one name owner (names.hpp): an entry that is a link,
// or whose name breaks the name rule (a backslash, a control character, not
// UTF-8), is no acquisition here, and the listings show exactly the names
// that /acq/show and the other routes take.
#pragma once

namespace zederid_or::web_api {

class Router;

// Adds the three routes:
//
// GET /acq/show, query AcquisitionShowParams: 200 AcquisitionDetails (the
// details whose flag is present and not 0, the others null);
// NoSuchAcquisition (400); Unknown (500) when a requested detail cannot be
// read.
//
// GET /acq/show-all, query AcquisitionShowAllParams: 200 name -> details of
// every acquisition that /acq/list would list, never a partial map; Unknown
// (500) when one vanished between the listing and its details, or a detail
// cannot be read.
//
// GET /acq/list: 200 AcquisitionList in directory order; a root that cannot
// be read lists nothing. Links and names that break the name rule (not UTF-8
// included) are left out.
void register_acquisition_detail_routes(Router& router);

}  // namespace zederid_or::web_api
