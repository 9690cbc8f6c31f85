// The limit guard's reads of the store. Tables: limit_samples.
#pragma once

#include <optional>
#include <string>

#include "quelm/store/db.hpp"

namespace quelm::store {

// The newest reading of one provider's window stamped at or before `until`,
// imported readings left out; absent when there is none.
std::optional<LimitRow> newest_limit_sample(Store& st, const std::string& provider,
                                            const std::string& win, double until);

}  // namespace quelm::store
