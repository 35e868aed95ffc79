// The server's client of the farm coordinator's API under "/salverin/v1": one request core that
// every operation goes through, the coordinator's errors as values, the external-task
// operations, and the server's client certificate, which signs every call and is kept renewed.
//
// One Client is built at start-up and shared by every task of the server; it keeps no state per
// call. Plain http is used only toward a coordinator on this machine (the built-in one); any
// other coordinator is reached over https and its certificate is verified against the farm
// authority of the credential folder.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "salverin/media/credential/credential.h"
#include "salverin/media/credential/transport.h"

namespace kavrin::farmclient {

namespace credential = salverin::media::credential;

// The server's name toward the farm: the source of its external tasks and the name its client
// certificate must carry.
inline constexpr std::string_view kClientName = "kavrin";
// The path under which the coordinator serves its API.
inline constexpr std::string_view kAPIPrefix = "/salverin/v1";

inline const base::Sentinel ErrNotFound{"salverin: not found"};
inline const base::Sentinel ErrRefused{"salverin refused the request"};
inline const base::Sentinel ErrWorkflowOff{"salverin: the workflow is switched off"};
inline const base::Sentinel ErrEventsGone{"salverin no longer has the events after this cursor"};

// A status the coordinator answered that the operation did not expect. It is the payload of the
// error the request core returns ("salverin: <code> <body>"); find it with StatusOf.
struct StatusError {
  int code = 0;
  // At most the first 512 bytes of the answer, surrounding white space removed; an error
  // envelope of the coordinator stands in it as raw JSON.
  std::string body;
};

// The StatusError inside err, or null.
const StatusError* StatusOf(const base::Error& err);
// Whether err is a StatusError with that code.
bool HasStatus(const base::Error& err, int code);

// An external task as sent to and answered by the coordinator.
struct Task {
  std::string id;  // assigned by the coordinator; left out of a request when empty
  std::string source;
  std::string external_id;  // the caller's own id of the task
  std::string step_type;
  std::string slot;
  std::string required_capability;
  int64_t priority = 0;
  std::string title;
  nlohmann::json params = nlohmann::json::object();
  // Set by the coordinator; left out of a request when empty.
  std::string state;
  std::string error_msg;
  std::string worker_id;
};
void to_json(nlohmann::ordered_json& j, const Task& t);
// Throws nlohmann's exceptions on a member of the wrong type, as get<T>() does.
void from_json(const nlohmann::json& j, Task& t);

// One operation of the media operations catalogue to run on the farm.
struct Operation {
  std::string external_id;
  std::string op;  // the catalogue name of the operation, sent as "step_type"
  int64_t op_version = 0;
  std::string src_path;  // in the farm's view; left out when empty
  std::string dst_path;  // in the farm's view; left out when empty
  int64_t priority = 0;
  std::string title;
  nlohmann::json params = nlohmann::json::object();
  std::string required_capability;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const Operation& op);

struct Options {
  // The farm authority (PEM) that an https coordinator's certificate must chain to.
  std::string authority_pem;
  // Verify an https coordinator against the system's roots instead, when the configuration says
  // so. Verification itself is never switched off.
  bool system_roots = false;
  // The clock of signing and of the renewal check (null: the system clock).
  base::NowFunc now;
};

class Client {
 public:
  // A client of the coordinator API at base (the coordinator's address followed by
  // "/salverin/v1"), every trailing "/" removed, unsigned. Null when nothing is left of base.
  // Refused: an address that is not http or https, plain http to anything but this machine, and
  // https without an authority to verify the coordinator against.
  static base::Result<std::shared_ptr<Client>> New(std::string_view base, Options opts = {});

  const std::string& Base() const { return base_; }

  // The server's client certificate from the credential folder, or null when calls stay
  // unsigned: no folder given or nothing there yet (silently), or a certificate that cannot be
  // read, has expired or is not the client certificate "kavrin" (each logged once).
  static credential::CredentialPtr LoadCredential(const std::string& dir, base::Time now);

  // Signs every later call of the client with the holder's current credential; a holder that
  // holds none sends calls unsigned. Called before the client is shared.
  void UseCredential(std::shared_ptr<credential::Holder> holder);
  // The holder calls are signed with, or null.
  const std::shared_ptr<credential::Holder>& CredentialHolder() const { return cred_; }

  // Renews the certificate when due: once at once, then every hour, until ctx ends.
  void KeepRenewed(const base::Context& ctx, const std::string& dir);
  // One renewal check: nothing without a credential or before a third of its validity remains;
  // otherwise the renewed credential goes into the holder and the folder. Failures are logged
  // and leave the current credential in place.
  void RenewIfDue(const base::Context& ctx, const std::string& dir);

  // A generic server job step: the task goes out with source "kavrin", step type "kavrin.job"
  // and required capability "kavrin-media".
  base::Result<Task> Enqueue(const base::Context& ctx, Task task);
  base::Result<Task> EnqueueOperation(const base::Context& ctx, const Operation& op);
  // The server's external tasks with these ids, by external id; asked for 100 ids at a time.
  base::Result<std::map<std::string, Task>> List(const base::Context& ctx,
                                                 std::span<const std::string> external_ids);
  // Cancels the task; one the coordinator no longer knows counts as cancelled.
  base::Status Cancel(const base::Context& ctx, std::string_view external_id);

 private:
  Client(std::string base, Options opts, std::shared_ptr<const base::net::TLSConfig> tls);

  // The two HTTP clients: ordinary calls, bounded to 15 s each, and the event streams.
  enum class Via { kCall, kStream };

  // One exchange: base + path (query included), the JSON body when given, and when the answer's
  // status is accepted its JSON into out (when given). Any other status is a StatusError.
  base::Status Do(Via via, const base::Context& ctx, std::string_view method, std::string_view path,
                  std::optional<std::string> body, nlohmann::json* out,
                  std::initializer_list<int> accepted);
  // Do, with the answer decoded into out.
  template <typename T>
  base::Status DoInto(Via via, const base::Context& ctx, std::string_view method,
                      std::string_view path, std::optional<std::string> body, T& out,
                      std::initializer_list<int> accepted);

  std::string base_;
  Options opts_;
  std::shared_ptr<const base::net::TLSConfig> tls_;
  std::shared_ptr<credential::RoundTripper> call_;
  std::shared_ptr<credential::RoundTripper> stream_;
  std::shared_ptr<credential::Holder> cred_;
};

// Renews a credential at the coordinator whose address is root (without "/salverin/v1"): a new
// key and certificate request under the current name, sent signed with the current credential.
// client null: one bounded to 30 s.
base::Result<credential::CredentialPtr> Renew(const base::Context& ctx,
                                              std::shared_ptr<base::http::Client> client,
                                              std::string_view root,
                                              credential::CredentialPtr current,
                                              base::NowFunc now = nullptr);

// The client the server's start-up builds: New for api_url, verified against the authority of
// the credential folder, and signed with its client certificate when LoadCredential accepts it.
// Null when api_url is empty. CredentialHolder() is set only when calls are signed; the start-up
// then runs KeepRenewed with the same folder for the whole run.
base::Result<std::shared_ptr<Client>> Open(std::string_view api_url,
                                           const std::string& credential_dir, Options opts = {});

}  // namespace kavrin::farmclient
