#pragma once
// The forwarder's name for the one field shape of every seam.
#include "http/head_field.hpp"

namespace tvcr::forward {

using HeadField = http::HeadField;

}  // namespace tvcr::forward
