// The answers of the session API's routes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "base/http/http.h"

namespace salverin::media::engine {

class Manager;

// JSON and a newline, with "<", ">" and "&" escaped so that no reader takes it for markup.
void AnswerJSON(base::http::ResponseWriter& w, int status, const nlohmann::json& v);
// {"error": message} with the status of the error (400 for ErrInvalid, else the contract's
// mapping); server-side failures other than a full worker are logged.
void AnswerError(const Manager& m, const std::string& client, base::http::ResponseWriter& w,
                 const base::Error& err);

}  // namespace salverin::media::engine
