// The /acq routes: POST and DELETE /acq (create, delete) and GET and PUT
// /acq/output (get_output, set_output).
//
// Acquisition names from clients follow the store's name rule
// (vumiacq/src/acquisition/names.hpp).
#pragma once

#include <string_view>

namespace zederid_or::web_api {

class Router;

inline constexpr std::string_view kAcquisitionTarget = "zederid_or::web_api::acquisition";

// Adds the four routes, then those of acquisition_details.hpp and
// acquisition_files.hpp:
//
// POST /acq, query AcquisitionName, body AcquisitionMetadata: 200 null;
// InvalidArguments (metadata), InvalidAcquisitionName, AcquisitionExists
// (400); Unknown (500). The directory is made on the blocking pool, one step
// against moves and removals (RootNames::create).
//
// DELETE /acq, query AcquisitionName: 200 null; InvalidAcquisitionName
// (nothing of that name), NoSuchAcquisition (a link or not a directory)
// (400); Unknown (500, the rename failed); ResponseTimeout (408). The name is
// free when this answers: the directory was renamed into a hidden removal
// place the store made in the root (RootNames::remove) and its files are
// deleted afterwards on the blocking pool; no name is reserved for it. On a
// disk with no room for that place or in it, the directory is deleted within
// the request instead (Unknown when something of it stays). A name held by the
// storage worker's writer (the output) goes through the worker, which clears
// the output and ends the writer first, in the same step.
//
// GET /acq/output: 200 OutputAcquisition; ResponseTimeout (408).
//
// PUT /acq/output, query OutputAcquisition: 200 null; NoSuchAcquisition
// (400, also for a link: the writer never writes through one);
// ResponseTimeout (408).
void register_acquisition_routes(Router& router);

}  // namespace zederid_or::web_api
