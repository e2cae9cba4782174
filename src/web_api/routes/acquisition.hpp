// The /acq routes: POST and DELETE /acq (create, delete) and GET and PUT
// /acq/output (get_output, set_output).
//
// Acquisition names from clients follow the store's name rule
// (vumiacq/src/acquisition/names.hpp).
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {

inline constexpr std::string_view kAcquisitionTarget = "zederid_or::web_api::acquisition";

// POST /acq, query AcquisitionName, body AcquisitionMetadata: 200 null;
// InvalidArguments (metadata), InvalidAcquisitionName, AcquisitionExists
// (400); Unknown (500). The directory is made on the blocking pool, one step
// against moves and removals (RootNames::create).
boost::asio::awaitable<Response> create(const Request& request, ServerState state);

// DELETE /acq, query AcquisitionName: 200 null; InvalidAcquisitionName
// (nothing of that name), NoSuchAcquisition (a link or not a directory)
// (400); Unknown (500, the rename failed); ResponseTimeout (408). The name is
// free when this answers: the directory was renamed into the root's hidden
// removal directory (RootNames::remove) and its files are deleted afterwards
// on the blocking pool. A name held by the storage worker's writer (the
// output) goes through the worker, which clears the output and ends the
// writer first, in the same step.
boost::asio::awaitable<Response> delete_acquisition(const Request& request, ServerState state);

// GET /acq/output: 200 OutputAcquisition; ResponseTimeout (408).
boost::asio::awaitable<Response> get_output(const Request& request, ServerState state);

// PUT /acq/output, query OutputAcquisition: 200 null; NoSuchAcquisition
// (400); ResponseTimeout (408).
boost::asio::awaitable<Response> set_output(const Request& request, ServerState state);

// These four routes, then those of acquisition_details.hpp and
// acquisition_files.hpp.
void register_acquisition_routes(Router& router);

}  // namespace zederid_or::web_api
