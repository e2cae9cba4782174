// How the OpenAPI document describes the API's models: the query parameters
// of every query model (models.hpp) and the component schemas of the query,
// body and answer models (models.hpp, device_models.hpp).
//
// Schema conventions: a text is {"type":"string"}; an unsigned integer is
// {"type":"integer","minimum":0.0} with "format" "int32" or "int64" where
// the wire type is fixed; an optional member carries "nullable": true (an
// optional component is {"allOf":[ref],"nullable":true}); object properties
// are written in byte order of their names, "required" in declared order.
// The schemas describe the JSON; they are not used to check it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/web_api/models.hpp"
#include "src/web_api/openapi.hpp"

namespace zederid_or::web_api {

// One parameter per member of the query model T, in declared order.
template <class T>
std::vector<openapi::Parameter> query_parameters();

template <> std::vector<openapi::Parameter> query_parameters<AcquisitionName>();
template <> std::vector<openapi::Parameter> query_parameters<OutputAcquisition>();
template <> std::vector<openapi::Parameter> query_parameters<AcquisitionShowParams>();
template <> std::vector<openapi::Parameter> query_parameters<AcquisitionShowAllParams>();
template <> std::vector<openapi::Parameter> query_parameters<AcquisitionEventParams>();
template <> std::vector<openapi::Parameter> query_parameters<AcquisitionMiscDataParams>();
template <> std::vector<openapi::Parameter> query_parameters<AcquisitionMoveParams>();
template <> std::vector<openapi::Parameter> query_parameters<DataFormatConfig>();
template <> std::vector<openapi::Parameter> query_parameters<UdpConnectionAddress>();
template <> std::vector<openapi::Parameter> query_parameters<SerialConfiguration>();
template <> std::vector<openapi::Parameter> query_parameters<D2xxConfiguration>();
template <> std::vector<openapi::Parameter> query_parameters<D3xxConfiguration>();
template <> std::vector<openapi::Parameter> query_parameters<MdnsScanParams>();

// The 20 component schemas as (name, schema), in registration order.
std::vector<std::pair<std::string, openapi::Json>> component_schemas();

}  // namespace zederid_or::web_api
