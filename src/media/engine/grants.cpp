/*
 * Turns an authority's PEM into the check that a session grant must pass, with an empty result
 * when no PEM is given.
 */
#include "media/credential/grant.h"
#include "media/engine/engine.h"

namespace salverin::media::engine {

GrantCheck GrantVerifier(const std::string* authority_pem, const Logger& log) {
  if (authority_pem == nullptr) return nullptr;
  auto check = credential::GrantVerifier(*authority_pem);
  if (!check) {
    if (log) {
      log(base::log::Level::kError, "cannot check session grants; refusing them",
          {{"error", check.error()}});
    }
    base::Error err = check.error();
    // Refuses each grant with the stored error, so a bad PEM stays distinct from none.
    return [err](const session::Grant&) -> base::Status { return err; };
  }
  return [c = *check](const session::Grant& g) { return c(g.Payload(), g.signature); };
}

}  // namespace salverin::media::engine
