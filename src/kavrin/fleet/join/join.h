// Join keys and the join script: how another computer becomes a worker node. An administrator
// makes a key and gets a shell command to paste on the new computer; the command checks the
// server's authority against the fingerprint it carries, fetches the script over TLS pinned to
// that authority, and the script installs the program and runs its `join` command, which
// presents the key. Only the key's id and a digest of its secret are stored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::join {

// Every refusal of a presented key; the caller cannot tell which check failed.
inline const base::Sentinel ErrWrongKey{"the join key is wrong, expired or cancelled"};
// A server address that could break out of a quoted shell value.
inline const base::Sentinel ErrUnsafe{"unsafe character"};

// The environment variable through which the join command hands the key to `kavrin join`, so
// that it never shows on a command line.
inline constexpr std::string_view kTokenEnv = "KAVRIN_JOIN_TOKEN";

// How long a key can be used after it was made.
inline constexpr auto kKeyLife = std::chrono::hours(24);

// Where keys are stored (the catalogue store meets it).
class Keys {
 public:
  virtual ~Keys() = default;
  virtual base::Status CreateJoinKey(const base::Context& ctx, const store::JoinKey& key) = 0;
  // None when no key has that id.
  virtual base::Result<std::optional<store::JoinKey>> GetJoinKey(const base::Context& ctx,
                                                                 std::string_view id) = 0;
  // Counts one use when the key exists, has not expired and is not a used single-use key, in one
  // atomic step; says whether it counted one.
  virtual base::Result<bool> UseJoinKey(const base::Context& ctx, std::string_view id,
                                        base::Time now) = 0;
};

// The catalogue store's join keys as Keys.
std::unique_ptr<Keys> StoreKeys(store::Profiles profiles);

struct Made {
  std::string token;  // id "." secret; shown once
  store::JoinKey record;
};

// Makes and stores a key that expires kKeyLife after now. A storage error gives no key.
base::Result<Made> Create(const base::Context& ctx, Keys& keys, std::optional<std::string> creator,
                          bool once, base::Time now);

// Checks the presented key (surrounding white space ignored) and counts one use. Storage errors
// come back unchanged; every refusal is ErrWrongKey.
base::Result<store::JoinKey> Use(const base::Context& ctx, Keys& keys, std::string_view token,
                                 base::Time now);

// A server address made only of characters that are safe inside a quoted shell value.
struct Address {
  std::string server;  // without trailing "/"
  std::string host;    // an IPv6 address in brackets
  std::string port;    // the explicit port, else 443 for https and 80 for http
};

// Reads an http or https address whose host is a host name, an IPv4 address or a bracketed
// IPv6 address with an optional numeric port, and whose path (if any) is plain. Anything else
// is `join "<address>": unsafe character`.
base::Result<Address> ParseServer(std::string_view server);

// Whether a Host header value is a host name, an IPv4 address or a bracketed IPv6 address with
// an optional numeric port.
bool ValidHost(std::string_view host);

// The three-line command an administrator pastes on the new computer. It hands the key over in
// the environment, checks the authority before it runs anything, and fetches the script over
// TLS pinned to that authority.
base::Result<std::string> Command(std::string_view server, std::string_view token,
                                  std::string_view fingerprint);

// The join script for the server address.
base::Result<std::string> Script(std::string_view server);

}  // namespace kavrin::join
