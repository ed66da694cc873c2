// Reply bodies that the server writes without building a JSON tree first.
#pragma once

#include <string>
#include <vector>

#include "consent/consent.h"

namespace vesk::server::internal {

// {"history":[...],"pending":[...]} and a newline: the reply of "/api/consent", with each
// request's members as consent::Request::ToJson writes them.
std::string ConsentListJson(const std::vector<consent::Request>& history,
                            const std::vector<consent::Request>& pending);

}  // namespace vesk::server::internal
