/*
 * Makes and redeems join keys, and builds the shell text that carries a server address to a new
 * computer. Create draws a random id and secret, stores a digest through Keys and returns the
 * token; Use takes a presented token apart, compares digests and then lets the store count the
 * use. Command and Script both pass the address through ParseServer first, and the text they
 * produce depends on its character checks. No state is kept here: keys live behind the Keys
 * interface and the caller passes in the time.
 */
#include "kavrin/fleet/join/join.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

#include "base/crypto.h"
#include "base/random.h"
#include "base/text.h"

namespace kavrin::join {

namespace {

// RandomText's bound of 252 is 7 * 36 and so depends on this size, and InAlphabet spells out the
// same set by hand. Change the three together.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// Use parses by these two lengths as well: a token is 6 + 1 + 16 = 23 characters. Changing either
// one makes keys that were already handed out fail there.
constexpr size_t kIDLength = 6;
constexpr size_t kSecretLength = 16;

// n characters of the alphabet, each equally likely: bytes 252 to 255 are drawn again, so the
// remainder modulo 36 is uniform.
base::Result<std::string> RandomText(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // A batch can lose bytes to the skip below, so the outer loop draws again until n characters
    // exist, and the inner break drops what is left over.
    auto bytes = base::RandomBytes(n);
    if (!bytes) return std::unexpected(bytes.error());
    for (unsigned char b : *bytes) {
      // Byte 251 gives 251 % 36 = 35, the last character "9". Byte 252 would start over at "a", so
      // without the skip "a" to "d" would each have eight bytes and the others seven.
      if (b >= 252) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

// Capitals are refused, not folded to lower case. An empty text passes, so callers check the
// length first.
bool InAlphabet(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool Digits(std::string_view s) {
  // An empty text fails, so "host:" is refused instead of being read as a host without a port.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Labels of letters, digits and "-" joined by "."; this covers dotted IPv4 addresses too.
bool HostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  // Length of the current label. Zero at a dot means a leading dot or two dots in a row.
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  // A trailing dot leaves the last label empty, so "media.lan." is refused.
  return label > 0;
}

bool BracketedIPv6(std::string_view h) {
  // Four characters is the shortest form, "[::]".
  if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
  h = h.substr(1, h.size() - 2);
  // 45 characters is the longest text form of an IPv6 address, the one with an IPv4 tail. The
  // colon is required so that a bracketed host name does not pass.
  if (h.find(':') == std::string_view::npos || h.size() > 45) return false;
  for (char c : h) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

// Splits "host[:port]" into host and port (empty when absent); false when it is neither form.
bool SplitHost(std::string_view in, std::string_view* host, std::string_view* port) {
  std::string_view h = in, p;
  // Brackets are looked for first because an IPv6 address has colons of its own. Without them
  // "fe80::1" splits at the first colon, leaves ":1" as the port and is refused by Digits. The
  // results are views into the input and are set only on success.
  if (in.starts_with('[')) {
    size_t close = in.find(']');
    if (close == std::string_view::npos) return false;
    h = in.substr(0, close + 1);
    std::string_view rest = in.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      if (!Digits(p)) return false;
    }
    if (!BracketedIPv6(h)) return false;
  } else {
    size_t colon = in.find(':');
    if (colon != std::string_view::npos) {
      h = in.substr(0, colon);
      p = in.substr(colon + 1);
      if (!Digits(p)) return false;
    }
    if (!HostName(h)) return false;
  }
  *host = h;
  *port = p;
  return true;
}

// An empty path passes. Quotes, "$", "%", "?" and white space are not in the set, so a query or an
// escape refuses the whole address.
bool PlainPath(std::string_view p) {
  for (char c : p) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '.' &&
        c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}

std::string_view TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

base::Error Unsafe(std::string_view server) {
  // Wrapping keeps ErrUnsafe recognisable to base::Is while the message names the refused address.
  return base::Wrap(ErrUnsafe.ToError(), fmt::format("join {}", base::Quote(server)));
}

// A text as one single-quoted shell word.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, a quote is added with
      // a backslash, and the word is opened again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a value that contains the pattern is not
  // expanded again. The pattern must not be empty, since it would match everywhere.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Run by the pasted command as `sh -c` with the arguments: server, host, port, "--ca-hash" and
// the fingerprint. Nothing downloaded runs before the authority matched the fingerprint, and
// the script itself comes over TLS that trusts that authority alone. The authority itself is
// fetched without verifying an https server's certificate, which that authority signed.
constexpr std::string_view kCommandProgram =
    "set -eu; s=$1 h=$2 p=$3; c=; [ \"${4-}\" = --ca-hash ] && c=${5-}; "
    "if [ -z \"$c\" ]; then echo \"kavrin: --ca-hash is missing. Copy the whole command from "
    "Workers → Add a computer.\" >&2; exit 1; fi; "
    "d=$(mktemp -d); trap \"rm -rf -- \\\"\\$d\\\"\" EXIT; "
    "curl -fsSL --insecure \"$s/join/ca.pem\" -o \"$d/ca.pem\"; "
    "if command -v sha256sum >/dev/null 2>&1; then x=$(sha256sum \"$d/ca.pem\"); "
    "else x=$(shasum -a 256 \"$d/ca.pem\"); fi; "
    "if [ \"sha256:${x%% *}\" != \"$c\" ]; then echo \"kavrin: $s is not the server that made "
    "this key (--ca-hash doesn't match). Check the address and copy the command again.\" >&2; "
    "exit 1; fi; "
    "curl -fsSL --cacert \"$d/ca.pem\" --connect-to \"kavrin:$p:$h:$p\" -H \"Host: $h:$p\" "
    "-o \"$d/join.sh\" \"https://kavrin:$p/join\"; "
    "sh \"$d/join.sh\" --ca-hash \"$c\"";

// The join script. {{server}}, {{host}} and {{port}} are filled with values that ParseServer
// accepted, which hold no character that could leave the single quotes.
constexpr std::string_view kScript = R"sh(#!/bin/sh
# Joins this computer to a Kavrin server as a worker node.
set -eu
server='{{server}}'
host='{{host}}'
port='{{port}}'

ca_hash=
prev=
for arg in "$@"; do
  if [ "$prev" = --ca-hash ]; then ca_hash=$arg; fi
  case $arg in --ca-hash=*) ca_hash=${arg#--ca-hash=} ;; esac
  prev=$arg
done
if [ -z "$ca_hash" ]; then
  echo "kavrin: --ca-hash is missing. Copy the whole command from Workers → Add a computer." >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
# Over https the server's certificate comes from the authority being fetched: it is taken
# unverified and trusted only once its hash is the one the command was given.
curl -fsSL --insecure "$server/join/ca.pem" -o "$tmp/ca.pem"
if command -v sha256sum >/dev/null 2>&1; then
  sum=$(sha256sum "$tmp/ca.pem")
else
  sum=$(shasum -a 256 "$tmp/ca.pem")
fi
if [ "sha256:${sum%% *}" != "$ca_hash" ]; then
  echo "kavrin: $server is not the server that made this key (--ca-hash doesn't match). Check the address and copy the command again." >&2
  exit 1
fi

os=$(uname -s | tr '[:upper:]' '[:lower:]')
case $(uname -m) in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *)
    echo "kavrin: $(uname -m) computers can't join yet." >&2
    exit 1
    ;;
esac

if [ "$(id -u)" = 0 ]; then
  dir=/usr/local/bin
else
  dir="$HOME/.local/bin"
fi
mkdir -p "$dir"

echo "Downloading Kavrin for $os/$arch from $server…"
curl -fL --progress-bar --cacert "$tmp/ca.pem" --connect-to "kavrin:$port:$host:$port" \
  -o "$tmp/kavrin" "https://kavrin:$port/join/kavrin/$os/$arch"
chmod 755 "$tmp/kavrin"
mv "$tmp/kavrin" "$dir/kavrin"
rm -rf -- "$tmp"
trap - EXIT
exec "$dir/kavrin" join --server "$server" "$@"
)sh";

// Forwards to the store without checks of its own, so the rules stated in Keys, such as the atomic
// count, have to be kept by store::Profiles.
class StoreKeysImpl : public Keys {
 public:
  explicit StoreKeysImpl(store::Profiles p) : p_(std::move(p)) {}
  base::Status CreateJoinKey(const base::Context& ctx, const store::JoinKey& key) override {
    return p_.CreateJoinKey(ctx, key);
  }
  base::Result<std::optional<store::JoinKey>> GetJoinKey(const base::Context& ctx,
                                                         std::string_view id) override {
    return p_.GetJoinKey(ctx, id);
  }
  base::Result<bool> UseJoinKey(const base::Context& ctx, std::string_view id,
                                base::Time now) override {
    return p_.UseJoinKey(ctx, id, now);
  }

 private:
  store::Profiles p_;
};

}  // namespace

std::unique_ptr<Keys> StoreKeys(store::Profiles profiles) {
  return std::make_unique<StoreKeysImpl>(std::move(profiles));
}

base::Result<Made> Create(const base::Context& ctx, Keys& keys, std::optional<std::string> creator,
                          bool once, base::Time now) {
  auto id = RandomText(kIDLength);
  if (!id) return std::unexpected(id.error());
  auto secret = RandomText(kSecretLength);
  if (!secret) return std::unexpected(secret.error());
  // The record gets the digest only; the plain secret leaves this function in Made's token and
  // nowhere else.
  store::JoinKey rec{.id = *id,
                     .secret_hash = base::Sha256Hex(*secret),
                     .created_by = std::move(creator),
                     .once = once,
                     .expires_at = now + kKeyLife,
                     .created_at = now};
  // Storing comes before the token is put together, so a failed write cannot hand out a key that
  // the store does not know.
  if (auto st = keys.CreateJoinKey(ctx, rec); !st) return std::unexpected(st.error());
  return Made{.token = *id + "." + *secret, .record = std::move(rec)};
}

base::Result<store::JoinKey> Use(const base::Context& ctx, Keys& keys, std::string_view token,
                                 base::Time now) {
  std::string_view t = base::text::TrimSpace(token);
  // The length is tested first, which keeps the index of the dot in range even for an empty token.
  // In "abcdef.0123456789abcdef" the dot is at index 6 and the secret starts at 7.
  if (t.size() != kIDLength + 1 + kSecretLength || t[kIDLength] != '.') {
    return ErrWrongKey.ToError();
  }
  std::string_view id = t.substr(0, kIDLength), secret = t.substr(kIDLength + 1);
  // Checked before the lookup, so an id with other characters never reaches the store.
  if (!InAlphabet(id) || !InAlphabet(secret)) return ErrWrongKey.ToError();
  auto key = keys.GetJoinKey(ctx, id);
  // The outer result failing is a storage error and passes through; the empty optional inside it
  // is an unknown id and becomes a refusal.
  if (!key) return std::unexpected(key.error());
  if (!*key) return ErrWrongKey.ToError();
  // Constant time over the whole digest: unequal lengths refuse, equal ones are compared
  // without stopping at the first difference.
  if (!base::ConstantTimeEqual(base::Sha256Hex(secret), (*key)->secret_hash)) {
    return ErrWrongKey.ToError();
  }
  // Counting comes after the digest check, so a wrong secret cannot spend a single-use key. Expiry
  // and earlier use are left to this atomic step: if they were read from the record above, two
  // computers presenting the key at once could both pass.
  auto used = keys.UseJoinKey(ctx, id, now);
  if (!used) return std::unexpected(used.error());
  if (!*used) return ErrWrongKey.ToError();
  return std::move(**key);
}

bool ValidHost(std::string_view host) {
  std::string_view h, p;
  return SplitHost(host, &h, &p);
}

base::Result<Address> ParseServer(std::string_view server) {
  std::string_view rest = server;
  std::string_view scheme;
  if (rest.starts_with("https://")) {
    scheme = "https";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    scheme = "http";
    rest.remove_prefix(7);
  } else {
    return base::Errorf("join {}: the address must begin with http:// or https://",
                        base::Quote(server));
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash the authority is the whole rest, and substr at npos would throw, hence the
  // separate case.
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  std::string_view host, port;
  if (!SplitHost(authority, &host, &port) || !PlainPath(path)) return Unsafe(server);
  // Trimming cannot reach the slashes of the scheme, because an empty host has already been
  // refused.
  return Address{.server = std::string(TrimSlashes(server)),
                 .host = std::string(host),
                 .port = port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port)};
}

base::Result<std::string> Command(std::string_view server, std::string_view token,
                                  std::string_view fingerprint) {
  auto addr = ParseServer(server);
  if (!addr) return std::unexpected(addr.error());
  // The fingerprint goes into the command without quotes, so this exact form, "sha256:" and 64
  // lower-case hex digits, is what keeps other shell text out.
  bool hex = fingerprint.starts_with("sha256:") && fingerprint.size() == 7 + 64 &&
             fingerprint.substr(7).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!hex) return base::Errorf("join: bad authority fingerprint {}", base::Quote(fingerprint));
  // With `sh -c`, the word kavrin-join becomes $0. The server, host and port are then $1 to $3,
  // and --ca-hash and the fingerprint $4 and $5, as kCommandProgram reads them.
  return fmt::format("{}={} sh -c {} \\\n  kavrin-join {} {} {} \\\n  --ca-hash {}", kTokenEnv,
                     ShellQuote(token), ShellQuote(kCommandProgram), ShellQuote(addr->server),
                     ShellQuote(addr->host), ShellQuote(addr->port), fingerprint);
}

base::Result<std::string> Script(std::string_view server) {
  auto addr = ParseServer(server);
  if (!addr) return std::unexpected(addr.error());
  // ParseServer accepts no braces, so a value filled in here cannot form a placeholder for a later
  // replacement.
  std::string out(kScript);
  ReplaceAll(out, "{{server}}", addr->server);
  ReplaceAll(out, "{{host}}", addr->host);
  ReplaceAll(out, "{{port}}", addr->port);
  return out;
}

}  // namespace kavrin::join
