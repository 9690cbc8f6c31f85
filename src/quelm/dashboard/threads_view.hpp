// The Threads part of the JSON API: "/api/threads" (the recent threads by
// project) and "/api/thread" (one thread's conversation with the model
// advice). Both read the agents' log files, not the store.
#pragma once

#include <string>

#include "quelm/base/json.hpp"

namespace quelm::dashboard::api {

// The thread overview with `projects` (1..100) projects of `per` (1..10)
// threads each; fractions are truncated toward zero before the limits.
Json api_threads(double projects, double per, double now);

// The conversation view of a thread with its last `limit` (1..200) messages
// and the model advice; throws NotFound with the session when the thread is
// not found.
Json api_thread(const std::string& provider, const std::string& session, double limit, double now);

}  // namespace quelm::dashboard::api
