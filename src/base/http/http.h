// HTTP/1.1 server, router and client over any net::Conn.
//
// Blocking: a Handler runs on one of the server's threads, reads the body through Request::body
// and streams its reply through ResponseWriter. A handler that would wait for long (another
// server's answer) may park its reply instead (ResponseWriter::Park): it returns, and a
// continuation goes on with the reply once what it waits for happened, while no thread waits.
// The request's Context ends when the client goes away or the server shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/net.h"

namespace base::http {

using net::ErrEOF;

inline const Sentinel ErrServerClosed{"http: Server closed"};
inline const Sentinel ErrBodyTooLarge{"http: request body too large"};
inline const Sentinel ErrHijacked{"http: connection has been hijacked"};
// A request body that arrived too slowly: past the server's whole-body deadline, or below its
// minimum rate. The server answers "408 Request Timeout" and closes the connection.
inline const Sentinel ErrBodyTooSlow{"http: request body too slow"};

// ---- bytes ----

// A stream of bytes: Read returns at least one byte, ErrEOF at the end, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Told by ReadAll before it reads: the caller keeps the whole stream in memory. A request body
  // then has to arrive whole within the server's whole_body_timeout.
  virtual void ReadingWhole() {}
  // Starts the stream again from its first byte, so that a client can send a request body once
  // more; false when the stream cannot (the default).
  virtual bool Rewind() { return false; }
};

// A Reader over a string it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override;
  bool Rewind() override {
    off_ = 0;
    return true;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Reads everything; fails with ErrBodyTooLarge past limit bytes (negative: no limit). A request
// body read this way has to arrive within the server's whole_body_timeout.
Result<std::string> ReadAll(Reader& r, int64_t limit = -1);

// ---- headers and URLs ----

// Header fields, names compared without regard to case, order of insertion kept.
class Header {
 public:
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Equal when ASCII letters are compared without case (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Query or form values.
class Values {
 public:
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=x+y", keys sorted.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& Map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

Values ParseQuery(std::string_view raw);
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

struct URL {
  std::string scheme;    // "http", "https"; empty in a server request
  std::string host;      // "host:port" or "host"
  std::string path;      // decoded
  std::string raw_path;  // as sent, when it differs from the escaped path
  std::string raw_query;
  Values Query() const { return ParseQuery(raw_query); }
  // The path and query as sent on the request line.
  std::string RequestURI() const;
  std::string String() const;
};

// Parses an absolute URL ("https://h:1/p?q") or a request target ("/p?q").
Result<URL> ParseURL(std::string_view s);

// Refuses an address that is not https ("<url> isn't an https address"), except plain http to a
// loopback host (localhost, 127.0.0.0/8, ::1) when allow_loopback_http.
Status RequireHTTPS(std::string_view url, bool allow_loopback_http);

// ---- requests and replies ----

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<Time> expires;
  // Max-Age: nullopt leaves it out; <= 0 writes "Max-Age=0" (delete now).
  std::optional<int64_t> max_age;
  bool http_only = false;
  bool secure = false;
  enum class SameSite { kDefault, kLax, kStrict, kNone } same_site = SameSite::kDefault;
  // The Set-Cookie value.
  std::string String() const;
};

class Request {
 public:
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";
  Header header;
  // The Host header (server) or the host to send (client; empty uses url.host).
  std::string host;
  // -1 when unknown (chunked).
  int64_t content_length = -1;
  // Server: the request body (never null). Client: the body to send (null for none).
  std::unique_ptr<Reader> body;
  std::string remote_addr;
  // Server: the TLS state of the connection, or null.
  const net::TLSState* tls = nullptr;
  // Route parameters set by the Router ("{id}").
  std::map<std::string, std::string, std::less<>> params;
  // The full pattern of the route the Router matched ("/items/{id}"), empty when none did.
  std::string route;
  // The W3C trace context of the span handling the request, set by the telemetry middleware.
  // Ctx() carries it as a TraceParent value, which Client::Do sends on as "traceparent".
  std::string traceparent;
  // The request's id, set by RequestIDMiddleware. Ctx() carries it as a RequestID value too, so
  // setting it does not make the server watch the client.
  std::string request_id;

  // The request's context: cancelled when the client goes away, the server shuts down, or
  // (client) the caller cancels.
  const Context& Ctx() const;
  // Replaces the context; a context set before the request's own was asked for replaces that
  // one too (the server then does not watch the client for it).
  void SetContext(Context c) {
    ctx_ = std::move(c);
    on_context_use = nullptr;
  }

  // Server side: whether the request's context was made (Ctx asked for, or SetContext).
  bool ContextMade() const { return on_context_use == nullptr; }

  std::string PathValue(std::string_view name) const;
  std::optional<std::string> CookieValue(std::string_view name) const;
  std::vector<Cookie> Cookies() const;

  // Server side: called once by Ctx(), before it answers, so that the request's context is made
  // and the client watched only when needed; it sets the context.
  std::function<void()> on_context_use;

 private:
  mutable std::optional<Context> ctx_;
  // The request_id and traceparent already put in ctx_.
  mutable std::string ctx_request_id_;
  mutable std::string ctx_traceparent_;
};

class ResponseWriter;
class Request;

// What a parked reply waits for (see ResponseWriter::Park): a descriptor to turn readable, or
// the client to take the bytes Write queued, and a time by which it resumes in any case.
struct ParkOn {
  int fd = -1;
  bool client_writable = false;
  std::optional<Time> until;
};

// Where a parked reply goes on, with the writer and the request it was parked with.
using Continuation = std::function<void(ResponseWriter&, Request&)>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header is written have no effect.
  virtual Header& Headers() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending a 200 header first if none was written.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered to the client now.
  virtual Status Flush() = 0;
  // The status sent (0 before WriteHeader) and the body bytes written so far.
  virtual int StatusCode() const = 0;
  virtual int64_t Written() const = 0;
  // Takes the connection over (for upgrades); the server forgets it, unless the server is
  // destroyed while the handler that took it still runs: it then closes it, so that the handler
  // ends. Null when not possible. Bytes the server had already read past the request come first
  // in `buffered`.
  virtual net::ConnPtr Hijack(std::string* buffered) {
    (void)buffered;
    return nullptr;
  }
  // Ends the reply as failed once part of it went out: the connection is closed without
  // completing the body, so the client sees it cut short instead of a complete reply.
  virtual void Abort() {}
  // A trailer field, sent after the body. Only the names announced in the "Trailer" header
  // (before the header went out) are sent, and a reply that announces any is sent chunked so
  // that they can follow it. Writers that cannot carry trailers drop them.
  virtual void SetTrailer(std::string_view name, std::string_view value) {
    (void)name;
    (void)value;
  }
  // Writes n body bytes of the open file fd from offset off, like Write. The server sends them
  // straight from the file where the connection allows it. Returns the bytes written: fewer
  // than n only when the file ended first.
  virtual Result<int64_t> WriteFile(int fd, int64_t off, int64_t n);

  // Hands the connection back to the server while the reply waits, so that no thread waits with
  // it: once `on` happens, its time passes or the request's context ends (the client left, the
  // server stops), cont runs on one of the server's threads with this writer and request. It may
  // park again; the reply ends when a handler or continuation returns without parking. The
  // caller returns at once after a successful call and touches neither again. False where the
  // connection cannot wait so (the caller then waits itself).
  virtual bool Park(const ParkOn& on, Continuation cont) {
    (void)on;
    (void)cont;
    return false;
  }
  // Whether the handler that just returned parked the reply.
  virtual bool Parked() const { return false; }
  // Runs fn once the reply ended (after the last continuation); at once where replies cannot
  // park. Middleware that looks at a reply after its handler uses it for a parked one.
  virtual void AtEnd(std::function<void()> fn) { fn(); }
  // From now on Write sends what the client takes at once and keeps the rest (see Unsent)
  // instead of waiting for a slow client: a parked reply waits for it with client_writable.
  // Where the connection cannot write without waiting, Write waits as before.
  virtual void WriteWithoutWaiting() {}
  // Bytes of the reply that Write kept because the client did not take them yet.
  virtual size_t Unsent() const { return 0; }
  // Writes what the client takes of data now and keeps none of the rest: the bytes written.
  // Once it wrote fewer than given, Unsent counts the reply as waiting for the client until its
  // socket takes more (a parked reply waits for that with client_writable). Where Write would
  // keep bytes or wait, it is Write and answers all of data.
  virtual Result<size_t> WriteSome(std::string_view data) {
    if (auto st = Write(data); !st) return st.error();
    return data.size();
  }
  // Whether WriteFromPipe can send the body's next bytes: after the head, on a plain connection
  // whose writes do not wait (see WriteWithoutWaiting), a body sent as it is.
  virtual bool CanWriteFromPipe() const { return false; }
  // Whether the body may come to write from a pipe once its head went out: the reply does not
  // wait for the client and its connection is a plain socket. A relay asks for pipes from its
  // source this early, so that no byte that comes before the head is written goes through memory.
  virtual bool MayWriteFromPipe() const { return false; }
  // Like WriteSome for n bytes that wait in the pipe fd: what the client's socket takes now goes
  // straight from the pipe (splice), and the bytes moved are returned. Only where
  // CanWriteFromPipe says so.
  virtual Result<size_t> WriteFromPipe(int fd, size_t n) {
    (void)fd;
    (void)n;
    return Error("http: this reply cannot be written from a pipe");
  }
  // The same for n bytes of the open file fd at offset off: what the client's socket takes now
  // goes straight from the file (sendfile). Fewer than n when the socket took no more now (Unsent
  // then counts the reply as waiting for the client) or when the file ended: 0 with nothing
  // unsent is the file's end. Only where CanWriteFromPipe says so.
  virtual Result<size_t> WriteFromFile(int fd, int64_t off, size_t n) {
    (void)fd;
    (void)off;
    (void)n;
    return Error("http: this reply cannot be written from a file");
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

std::string_view StatusText(int code);

// ---- reply helpers ----

// Writes v as compact JSON with "Content-Type: application/json".
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& v);
// Writes text with "Content-Type: text/plain; charset=utf-8" and a final newline.
void WriteError(ResponseWriter& w, std::string_view message, int status);
void WriteText(ResponseWriter& w, int status, std::string_view text);
void NotFound(ResponseWriter& w, Request& r);
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);
// Reads the body as JSON, refusing more than limit bytes; the body has to arrive within the
// server's whole_body_timeout.
Status ReadJSON(Request& r, nlohmann::json& out, int64_t limit = 1 << 20);
void SetCookie(ResponseWriter& w, const Cookie& c);

// Server-sent events on a reply. The constructor writes the event-stream headers.
struct Event {
  std::string id;
  std::string event;
  std::string data;  // may hold newlines: one "data:" line each
  std::optional<int64_t> retry_ms;
};
class EventWriter {
 public:
  explicit EventWriter(ResponseWriter& w);
  // Writes one event and flushes it.
  Status Send(const Event& e);
  // A comment line (": text"), used as a keep-alive.
  Status Comment(std::string_view text);

 private:
  ResponseWriter& w_;
};

// Reads server-sent events from a stream.
class EventReader {
 public:
  explicit EventReader(Reader& r) : r_(r) {}
  // The next event; ErrEOF at the end. Comments are skipped.
  Result<Event> Next();

 private:
  Result<std::string> Line();
  Reader& r_;
  std::string buf_;
  size_t off_ = 0;
  bool eof_ = false;
};

// The content type for a file name's extension; empty when unknown.
std::string ContentTypeByExtension(std::string_view path);

// ---- files and byte ranges ----

// Content that can be read at any offset: a file, or bytes in memory.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t Size() const = 0;
  // Reads up to buf.size() bytes at off; 0 only at or past the end.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
  // The open file whose bytes these are, offset for offset, or -1; a reply may send from it
  // directly.
  virtual int Fd() const { return -1; }
};

// Bytes in memory as a ContentSource.
std::unique_ptr<ContentSource> StringSource(std::string s);
// An open file as a ContentSource (regular files only).
Result<std::unique_ptr<ContentSource>> OpenFileSource(const std::string& path);

// What ServeContent knows about the content besides its bytes.
struct ContentInfo {
  // The name whose extension picks the Content-Type when the reply has none.
  std::string name;
  // Sent as Last-Modified and compared with If-Modified-Since, If-Unmodified-Since and a dated
  // If-Range; nullopt sends none.
  std::optional<Time> mod_time;
  // A quoted entity tag ("\"abc\"" or "W/\"abc\""); empty sends none. A ETag header the
  // handler set already is used when this is empty.
  std::string etag;
};

// Replies with the content, honouring Range (one range: 206 with Content-Range; several: a
// multipart/byteranges reply; none satisfiable: 416), If-Range, If-Match, If-None-Match,
// If-Modified-Since and If-Unmodified-Since (304 and 412). HEAD gets the headers only.
void ServeContent(ResponseWriter& w, Request& r, const ContentInfo& info, ContentSource& src);

// Replies as ServeContent does, from a source that the reply then owns, and where the reply can
// park (a plain connection) no thread waits for a slow client: the body goes out as the client's
// socket takes it, straight from the source's file where it has one, and the reply waits parked
// in between. Where it cannot park (TLS, a stream of a tunnel) it is ServeContent. The source
// is released and done (when given) told the status and the body bytes sent once the reply
// ended; a body cut short (the client left, the file shrank) ends the reply as aborted.
void ServeContentParked(ResponseWriter& w, Request& r, const ContentInfo& info,
                        std::shared_ptr<ContentSource> src,
                        std::function<void(int status, int64_t sent)> done = nullptr);

// Serves the file at path with ServeContent; its ETag comes from its size and modification time.
// A missing file is 404, an unreadable one 403, a folder 404 unless it holds "index.html".
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// Serves the files under root by the request's path (cleaned, never leaving root).
Handler FileServer(std::string root);

// Removes prefix from the request's path before calling h; 404 when the path lacks it.
Handler StripPrefix(std::string prefix, Handler h);

// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<Time> ParseHTTPDate(std::string_view s);
// Formats a time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(Time t);

// ---- router ----

// Patterns: "/items/{id}", "/files/{path...}" (the rest of the path), "/clips/{id}.mp4" (a
// parameter that ends at a literal suffix beginning with "." inside the segment), optionally with
// a method first ("GET /items/{id}"). Literal segments win over suffixed parameters (the longer
// suffix first), those over parameters, parameters over "...".
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Handle(std::string_view pattern, Handler h);
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }

  // Middleware applied (first added, outermost) to every route of this router and its
  // sub-routers.
  void Use(Middleware m);
  // A sub-router for paths under prefix, with middleware of its own.
  Router& Route(std::string_view prefix);
  void SetNotFound(Handler h);

  // Dispatches a request.
  void Serve(ResponseWriter& w, Request& r) const;
  // This router as a Handler (the Router must outlive it).
  Handler AsHandler() const;

  // Every route of the whole tree (this router's root and its sub-routers), in the order they
  // were added: the method ("" for any) and the full pattern.
  struct RouteInfo {
    std::string method;
    std::string pattern;
  };
  std::vector<RouteInfo> Routes() const;
  // The router behind a handler that AsHandler made; null for any other handler.
  static const Router* Of(const Handler& h);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets "X-Request-Id" (kept from the request when it has a sane one, else 32 hex digits made
// here) and keeps it in Request::request_id, which the request's context shows as RequestID.
struct RequestID {
  std::string value;
};
Middleware RequestIDMiddleware();

// The trace context a request's context carries; a client request made with that context sends
// it as "traceparent" unless the request sets one itself.
struct TraceParent {
  std::string value;
};

struct AccessEntry {
  std::string method, path, remote_addr, request_id;
  int status = 0;
  int64_t bytes = 0;
  Duration elapsed{};
};
Middleware AccessLog(std::function<void(const AccessEntry&)> sink);

// ---- server ----

struct ServerOptions {
  Duration read_header_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = 1 << 20;
  // Request bodies past this fail with ErrBodyTooLarge (negative: no limit).
  int64_t max_body_bytes = -1;
  // A read of the request body fails when the client sends nothing for this long, and so does a
  // write of the reply when the client takes nothing for this long.
  Duration body_read_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(60);
  // What a handler left unread of a body is dropped within this time (and 256 KiB), or the
  // connection is closed instead.
  Duration drain_timeout = std::chrono::seconds(5);
  // A body the handler reads whole into memory (ReadAll, ReadJSON: the small bodies of the JSON
  // routes) must have arrived this long after the handler began to read it; a client still
  // sending then gets "408 Request Timeout" and the connection is closed. A JSON body of a few
  // KiB takes well under a second even over a weak mobile link; 30 s still carries 1 MiB at
  // 35 KiB/s. Zero or less: no such deadline.
  Duration whole_body_timeout = std::chrono::seconds(30);
  // Any other body (an upload the handler streams) must keep up min_body_rate bytes a second:
  // the client starts with min_body_window of credit, each byte adds 1/min_body_rate s of it,
  // never more than min_body_window ahead, and a body whose credit runs out is cut like one past
  // whole_body_timeout. So a body may pause up to min_body_window after a burst, but one that
  // trickles in (a byte every few seconds) is cut within about min_body_window. 1 KiB/s is far
  // below the slowest upload a household sees (tens of KiB/s on a weak mobile link); 20 s rides
  // out a stalled Wi-Fi link. Zero or less: no minimum rate.
  int64_t min_body_rate = 1024;
  Duration min_body_window = std::chrono::seconds(20);
  // Connections served at once; a client beyond it gets "503 Service Unavailable" and is closed.
  // 0 picks a cap from the open-file limit in force when the server is made.
  int max_conns = 0;
  // Connections served at once from one client address (the IP address of the peer of a
  // connection with a socket of its own; streams that a tunnel carries share its peer and are
  // not counted); a new one beyond it is refused like one beyond max_conns. A household device
  // opens a few (a browser six per server, a TV app a few more), and several devices behind
  // one router share an address: 128 leaves room for them all while one address cannot fill
  // the server. 0: no cap per address.
  int max_conns_per_client = 128;
  // The same cap for loopback addresses (this machine: a reverse proxy, the local workers and
  // tools, which share one): 0, the default, caps each at 512; a negative value: no cap.
  int max_conns_per_loopback_client = 0;
  // Connections served at once from one network (IPv4 /24, IPv6 /64: the addresses one client
  // outside can easily take, or a household's own network), so that many addresses of one
  // network cannot fill the server. 0, the default, picks a quarter of max_conns (never below an
  // address's cap); a negative value: no cap per network.
  int max_conns_per_network = 0;
  // Addresses of reverse proxies in front of the server ("127.0.0.1", "::1"): their connections
  // carry many clients, so they count against max_conns only, not against the caps per address
  // or network.
  std::vector<std::string> proxy_addrs;
  // Whether a request carries a credential the server knows (a session cookie, a device token,
  // an API key it issued). Requests that do may use room kept back from the others: connections
  // beyond the caps for strangers (the server's own, less a reserve, and that of their network)
  // are let in, but each request on them is served only when it carries one (others get "503
  // Service Unavailable"), and request bodies waiting for bytes keep slots for them. Null: no
  // room is kept back. Called on a server thread before the handler; it must not wait for long.
  std::function<bool(const Request&)> known_client;
  // Called with failures that do not reach a handler (bad requests, panics); may be null.
  std::function<void(std::string_view what, const Error& err)> error_log;
};

// A handler about to wait for long (another server's answer, a relay of many bytes) calls this
// first: the connections that wait behind its own for the same thread of the server's pool go
// to another thread now, not once the server finds the handler blocked (some 20 ms later).
// Nothing happens outside the pool's threads (a connection served by ServeConn, say).
void WillWait();

class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  // Closes everything (as Close does) and waits for every handler to return, so that none runs
  // on once the server is gone: their connections are closed and their contexts ended, and
  // connections that handlers took over are closed when those still run 2 s later. Never call
  // it from one of the server's own handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections from l until Shutdown or Close (ErrServerClosed) or a permanent accept
  // failure. Temporary accept failures are waited out.
  Status Serve(net::Listener& l);
  Status ListenAndServe(std::string_view address);
  // Serves one connection on the calling thread (for connections that come from elsewhere).
  void ServeConn(net::ConnPtr c);

  // Stops accepting, closes idle connections and waits for active requests until ctx ends;
  // then closes what is left and returns ctx's error.
  Status Shutdown(const Context& ctx);
  // Closes every listener and connection now.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- client ----

struct Response {
  int status = 0;
  std::string status_text;
  std::string proto;
  Header header;
  int64_t content_length = -1;
  // Never null; reading to the end returns the connection to the pool.
  std::unique_ptr<Reader> body;
  // The trailer fields of a chunked reply, filled in once the body has been read to its end.
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  // Reads the whole body (limit bytes at most).
  Result<std::string> ReadBody(int64_t limit = 64 << 20);
};

struct ClientOptions {
  // How to reach "host:port"; null dials TCP.
  net::DialFunc dial;
  // TLS for https URLs (null: the system's roots).
  std::shared_ptr<const net::TLSConfig> tls;
  // Bound on the whole exchange, body included (none by default).
  std::optional<Duration> timeout;
  std::optional<Duration> dial_timeout = std::chrono::seconds(30);
  size_t max_idle_per_host = 16;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request (url must be absolute) and returns the response once its header arrived.
  Result<Response> Do(const Context& ctx, Request& req);
  Result<Response> Get(const Context& ctx, std::string_view url);
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view content_type,
                        std::string body);
  void CloseIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- reverse proxy ----

struct ProxyOptions {
  // Where requests go: the scheme and host, and a path the request's path is appended to.
  URL target;
  // The client that reaches the upstream (its dialer may be a tunnel); null makes one.
  std::shared_ptr<Client> client;
  // Last changes to the outgoing request (path, host, headers), after the defaults were set.
  std::function<void(Request& out, const Request& in)> rewrite;
  // Sees the upstream's reply before it is passed on (headers may be changed); an error makes
  // the reply a 502.
  std::function<Status(Response& resp, const Request& in)> modify_response;
  // Replies when the upstream cannot be reached; null writes "502 Bad Gateway".
  std::function<void(ResponseWriter& w, Request& r, const Error& err)> error_handler;
};

// Forwards requests to the upstream and streams both bodies: hop-by-hop headers are dropped,
// X-Forwarded-For gets the client's address, X-Forwarded-Host and X-Forwarded-Proto are set.
// Range and conditional headers pass through, so the upstream answers them.
Handler ReverseProxy(ProxyOptions opts);

// The header fields that belong to one connection and are never forwarded.
void RemoveHopByHopHeaders(Header& h);

}  // namespace base::http
