// GET /acq/event, GET and PUT /acq/misc-data, PUT /acq/move: one stored
// acquisition's events, calibration files and name.
//
// The handlers log nothing and open no span (only the store logs, for
// moves). All file work runs in one job on the runtime's blocking pool.
// Names go through the store's one name owner (names.hpp): the two GET
// routes read an entry that is a link to an acquisition as that acquisition
// (EntryUse::Read); PUT /acq/misc-data and PUT /acq/move refuse a link with
// the route's name error (EntryUse::Write). A route on an acquisition that
// goes meanwhile (removed, moved, replaced) answers as for a missing one.
#pragma once

#include <cstddef>

#include "vumiacq/src/acquisition/acquisition.hpp"

namespace zederid_or::web_api {

class Router;

// Largest calibration file PUT /acq/misc-data takes (the largest the store
// reads back); a longer body is refused with 413 from its announced length,
// before it is read.
inline constexpr std::size_t kMiscDataBodyLimit = vumiacq::acquisition::kMaxMiscDataSize;

// Adds the four routes:
//
// GET /acq/event, query AcquisitionEventParams: 200 with the event's bytes
// (application/octet-stream), sent from the chunk file a piece at a time
// (an event may be up to 4 GiB); NoSuchAcquisition, EventIndexOutOfBounds
// (400).
//
// GET /acq/misc-data, query AcquisitionMiscDataParams: 200 with the file's
// bytes, sent from the file as it was when opened; InvalidArguments (unknown
// type, or no such file), NoSuchAcquisition (400); Unknown (500, unreadable
// file).
//
// PUT /acq/misc-data, same query, raw body (held in memory under the
// large-body budget, engine/body_policy.hpp, and written from there): 200
// null; InvalidArguments, NoSuchAcquisition (400); Unknown (500, not written:
// the old file stays whole, since the store writes a temporary file and
// renames it over).
//
// PUT /acq/move, query AcquisitionMoveParams: 200 null; InvalidAcquisitionName
// (no acquisition of source_name), InvalidArguments (bad dest_name, an
// existing destination of any kind, or the source is held by the storage
// worker's writer: the output) (400); Unknown (500). One step against the
// other changes of names (RootNames::move); asks no worker.
void register_acquisition_file_routes(Router& router);

}  // namespace zederid_or::web_api
