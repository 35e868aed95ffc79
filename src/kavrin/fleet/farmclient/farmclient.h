// The server's client of the farm coordinator's API under "/salverin/v1": one request core that
// every operation goes through, the coordinator's errors as values, the external-task
// operations, and the server's client certificate, which signs every call and is kept renewed.
//
// One Client is built at start-up and shared by every task of the server; it keeps no state per
// call. Plain http is used only toward a coordinator on this machine (the built-in one); any
// other coordinator is reached over https and its certificate is verified against the farm
// authority of the credential folder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "media/credential/credential.h"
#include "media/credential/transport.h"
#include "media/probe/probe.h"

namespace kavrin::farmclient {

namespace credential = salverin::media::credential;

// The records that carry JSON values as the coordinator sent them (records.h).
struct Task;
struct Operation;
struct Worker;
struct WorkflowResult;
struct FileEvent;
struct WorkflowStep;
struct Workflow;
struct RegisteredWorkflow;

// The server's name toward the farm: the source of its external tasks and the name its client
// certificate must carry.
inline constexpr std::string_view kClientName = "kavrin";
// The path under which the coordinator serves its API.
inline constexpr std::string_view kAPIPrefix = "/salverin/v1";

inline const base::Sentinel ErrNotFound{"salverin: not found"};
inline const base::Sentinel ErrRefused{"salverin refused the request"};
inline const base::Sentinel ErrWorkflowOff{"salverin: the workflow is switched off"};
inline const base::Sentinel ErrEventsGone{"salverin no longer has the events after this cursor"};
// The file-event stream sent a message that is not a file event; the stream is not read past it.
// Find the message's sequence number (when it had one) with UnreadableSeqOf.
inline const base::Sentinel ErrUnreadableEvent{"salverin sent an unreadable file event"};
// A coordinator on another computer is not called before the server joined it: farm features
// stay off until `kavrin salverin join` stored the client certificate.
inline const base::Sentinel ErrNotJoined{"this server has not joined Salverin"};

// A status the coordinator answered that the operation did not expect. It is the payload of the
// error the request core returns, whose message gives the coordinator's reason in words
// ("Salverin refused (<status>): <message>", or "Salverin answered <status>: <body>" for an answer
// that is no error envelope); find it with StatusOf.
struct StatusError {
  int code = 0;
  // At most the first 512 bytes of the answer, surrounding white space removed; an error
  // envelope of the coordinator stands in it as raw JSON.
  std::string body;
  // The envelope's error code ("NO_SESSION_ENDPOINT"); empty when it had none.
  std::string error_code;
};

// The reason an error answer of the coordinator gives: {"error":{"code","message"}}, or the
// {"error":"text"} of the older routes. Both empty when the body is no such envelope; a code
// without a message is told in words ("no session endpoint").
struct ErrorEnvelope {
  std::string code;
  std::string message;
};
ErrorEnvelope DecodeErrorEnvelope(std::string_view body);

// The error of an unexpected status with its answer body, StatusError as its payload.
base::Error RefusalError(int status, std::string body);

// An identifier as one path segment: a "/" in it stays part of the segment.
std::string PathSegment(std::string_view id);

// The StatusError inside err, or null.
const StatusError* StatusOf(const base::Error& err);
// Whether err is a StatusError with that code.
bool HasStatus(const base::Error& err, int code);

// A library of the coordinator: a folder in the farm's view with its scan settings and output
// store.
struct Library {
  std::string id;  // assigned by the coordinator; left out of a request when empty
  std::string name;
  std::string path;  // in the farm's view
  std::vector<std::string> excludes;
  bool auto_scan_enabled = false;
  int64_t scan_interval_s = 0;
  std::string output_root;  // the output folder chosen for the library; empty: the default
  std::string default_output_root;
  std::string effective_output_root;
  bool client_workflows_opt_out = false;
};
// Every member; the three output roots and the id only when not empty.
void to_json(nlohmann::ordered_json& j, const Library& l);
void from_json(const nlohmann::json& j, Library& l);

// Writing to an output folder held back for lack of space.
struct OutputHold {
  int64_t need_bytes = 0;
  int64_t free_bytes = 0;
};

// One output folder of the coordinator.
struct StorageRoot {
  std::string root;
  std::vector<std::string> libraries;  // ids of the libraries whose outputs go there
  std::optional<int64_t> free_bytes;   // absent when the coordinator could not measure it
  std::optional<int64_t> total_bytes;
  int64_t output_bytes = 0;
  int64_t outputs = 0;
  std::optional<OutputHold> hold;
};

struct StorageLibrary {
  std::string library_id;
  std::string effective_output_root;
  int64_t output_bytes = 0;
  int64_t outputs = 0;
};

// What the farm's transcode rules saved on the media: the originals' sizes less the files that
// took their places, over the runs counted.
struct StorageSavings {
  int64_t runs = 0;
  int64_t source_bytes = 0;
  int64_t saved_bytes = 0;
};

// The originals the farm kept beside the files that replaced them, until they are purged.
struct KeptOriginals {
  int64_t files = 0;
  int64_t bytes = 0;
};

// The coordinator's storage report.
struct Storage {
  int64_t min_free_bytes = 0;
  std::vector<StorageRoot> roots;
  std::vector<StorageLibrary> libraries;
  std::optional<StorageSavings> saved;  // absent from a coordinator that does not report them
  std::optional<KeptOriginals> kept_originals;
};
void from_json(const nlohmann::json& j, StorageSavings& s);
void from_json(const nlohmann::json& j, KeptOriginals& k);
void from_json(const nlohmann::json& j, OutputHold& h);
void from_json(const nlohmann::json& j, StorageRoot& r);
void from_json(const nlohmann::json& j, StorageLibrary& l);
void from_json(const nlohmann::json& j, Storage& s);

// A certificate the farm's authority issued, as the coordinator records it.
struct CertificateRecord {
  std::string serial;  // lower-case hexadecimal, no leading zeros
  std::string role;    // "worker", "client" or "admin"
  std::string name;
  base::Time expires_at{};
  std::optional<base::Time> revoked_at;  // from then on the certificate is refused
};
void from_json(const nlohmann::json& j, CertificateRecord& c);

// The label shown to people for each hardware-acceleration kind, as a worker's capabilities and
// the hardware detection name it.
const std::map<std::string, std::string>& AccelLabels();

// A file lying beside a library file.
struct FileSidecar {
  std::string name;  // bare file name
  int64_t size = 0;
  int64_t mtime = 0;  // passed through unchanged
  bool operator==(const FileSidecar&) const = default;
};

// A library file at the coordinator.
struct File {
  std::string id;
  std::string rel_path;  // relative to the library folder, as the coordinator sent it
  int64_t size = 0;
  std::optional<base::Time> mtime;
  int64_t content_version = 0;
  std::optional<base::Time> deleted_at;
  std::string container;
  double duration_s = 0;
  std::string video_codec;
  std::string audio_codec;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<salverin::media::probe::MediaInfo> media_info;
  // Absent when the coordinator sent none or null; an empty list is a list that is empty.
  std::optional<std::vector<FileSidecar>> sidecars;
};

struct WorkflowRef {
  std::string id;
  std::string name;
  int64_t version = 0;
};

struct ResultFile {
  std::string role;
  std::string path;
  int64_t bytes = 0;
};

// One page of a library's files.
struct FilePage {
  std::vector<File> files;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
};

// Decoders; they throw nlohmann's exceptions on a member of the wrong type and
// std::invalid_argument on a time stamp that is not RFC 3339.
void from_json(const nlohmann::json& j, FileSidecar& v);
void from_json(const nlohmann::json& j, File& v);
void from_json(const nlohmann::json& j, WorkflowRef& v);
void from_json(const nlohmann::json& j, ResultFile& v);
void from_json(const nlohmann::json& j, FilePage& v);

// --- Client workflows: versioned workflow definitions the server registers under its client
// name, run by the coordinator over the files of followed libraries.

// One weekly window: the days and times of day in the coordinator's own numbering and format,
// passed through unchanged.
struct WeeklyWindow {
  std::vector<int64_t> days;
  std::string start;
  std::string end;
};

// When a workflow may run.
struct Windows {
  std::string time_zone;
  std::vector<WeeklyWindow> weekly;
};
void to_json(nlohmann::ordered_json& j, const Windows& w);
void from_json(const nlohmann::json& j, WeeklyWindow& w);
void from_json(const nlohmann::json& j, Windows& w);
// True when w is absent or has no weekly entry: the workflow may run at any time.
bool AnyTime(const std::optional<Windows>& w);
// Two windows that both allow any time are equal whatever their zones; otherwise zone and every
// weekly entry (days in order) must agree.
bool Equal(const std::optional<Windows>& a, const std::optional<Windows>& b);

struct RunQueued {
  std::string file_id;
  std::vector<std::string> task_ids;
};
struct RunSkip {
  std::string file_id;
  std::string reason;
};
// The answer to a run.
struct RunOutcome {
  std::vector<RunQueued> queued;
  std::vector<std::string> raised;
  std::vector<RunSkip> skipped;
};
void from_json(const nlohmann::json& j, RunQueued& q);
void from_json(const nlohmann::json& j, RunSkip& s);
void from_json(const nlohmann::json& j, RunOutcome& o);

// One file whose step results the server hands over: step id to its result object.
struct AdoptFile {
  std::string path;  // in the farm's view
  std::map<std::string, nlohmann::json> steps;
};
struct AdoptOutcome {
  std::string path;
  std::string file_id;
  std::string status;
  std::string reason;
};
void from_json(const nlohmann::json& j, AdoptOutcome& o);

// Takes the file events that came together, in stream order, and sets applied to how many of
// them, from the first, it applied (all of them when it succeeds); an error stops the stream at
// the first event it did not apply.
using FileEventsHandler =
    std::function<base::Status(const std::vector<FileEvent>& events, size_t& applied)>;

// The sequence number of an unreadable event (ErrUnreadableEvent), when it had one.
std::optional<int64_t> UnreadableSeqOf(const base::Error& err);

// How the file-event stream waits: the silence after which a connection is dropped, and the
// first and longest wait before a new connection.
struct StreamTiming {
  base::Duration idle = std::chrono::seconds(45);
  base::Duration min_backoff = std::chrono::seconds(1);
  base::Duration max_backoff = std::chrono::seconds(30);
};

// The client event stream: the coordinator's record of this server as its client, and the steps
// the server submitted.

// The coordinator's record of this client.
struct ClientInfo {
  std::string name;
  std::string display_name;
  std::string step_prefix;
  std::string capability;
  bool builtin = false;
  bool paused = false;
  std::optional<base::Time> paused_at;
  base::Time created_at{};
};

// How far a running step has come; every member may be missing.
struct StepProgress {
  std::string stage;
  int64_t done = 0;
  int64_t total = 0;
  double pct = 0;
  double fps = 0;
  double speed = 0;
  std::string detail;
  bool paused = false;
};

struct StepWorker {
  std::string id;
  std::string hostname;
};

// One step the server submitted, as the coordinator reports it.
struct ClientStep {
  std::string id;
  std::string external_id;  // the server's own id of the step
  std::string step_type;
  std::string title;
  std::string state;
  std::string error;
  std::optional<StepProgress> progress;
  bool held = false;
  std::optional<StepWorker> worker;
  std::string slot;
  int64_t priority = 0;
  base::Time created_at{};
  std::optional<base::Time> started_at;
  base::Time updated_at{};

  // Whether the step has finished: its state is exactly "succeeded", "failed" or "cancelled".
  bool Terminal() const;
};

// One message of the client event stream. Only "CLIENT_SNAPSHOT" (the client's record and all
// its current steps) means something to the client itself; "CLIENT_UPDATED" and "STEP_UPDATED"
// (one step changed) are passed on as they come.
struct Event {
  std::string type;
  std::optional<ClientInfo> client;
  std::vector<ClientStep> steps;
  std::optional<ClientStep> step;
  std::string cursor;  // where to resume from; opaque
  // Not sent: when the connection that delivered the event was opened.
  base::Time opened{};
};

// Decoders; they throw nlohmann's exceptions on a member of the wrong type and
// std::invalid_argument on a time stamp that is not RFC 3339.
void from_json(const nlohmann::json& j, ClientInfo& v);
void from_json(const nlohmann::json& j, StepProgress& v);
void from_json(const nlohmann::json& j, StepWorker& v);
void from_json(const nlohmann::json& j, ClientStep& v);
void from_json(const nlohmann::json& j, Event& v);

// Takes one client event, in stream order, on the task that follows the stream.
using EventHandler = std::function<void(const Event&)>;

// The free and total bytes of a file system.
struct ShareSpace {
  int64_t free_bytes = 0;  // available to unprivileged users
  int64_t total_bytes = 0;
};
// The space of the file system that holds folder; no request is made.
base::Result<ShareSpace> ShareFreeSpace(const std::string& folder);

struct Options {
  // The farm authority (PEM) that an https coordinator's certificate must chain to.
  std::string authority_pem;
  // Verify an https coordinator against the system's roots instead, when the configuration says
  // so. Verification itself is never switched off.
  bool system_roots = false;
  // The clock of signing and of the renewal check (null: the system clock).
  base::NowFunc now;
  StreamTiming stream;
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

  // Coordinator libraries. Ids go into paths as single segments.
  // The first page of at most 1000 libraries; only that page is read.
  base::Result<std::vector<Library>> ListLibraries(const base::Context& ctx);
  // ErrNotFound when the coordinator has no such library.
  base::Result<Library> GetLibrary(const base::Context& ctx, std::string_view id);
  // Sends exactly name, path, excludes ([] when none), auto_scan_enabled and scan_interval_s;
  // the output roots and the opt-out have their own calls.
  base::Result<Library> CreateLibrary(const base::Context& ctx, const Library& lib);
  // The same members as CreateLibrary, to the library lib.id; ErrNotFound when it is gone.
  base::Result<Library> UpdateLibrary(const base::Context& ctx, const Library& lib);
  // ErrNotFound when the library is gone.
  base::Status SetLibraryOptOut(const base::Context& ctx, std::string_view id, bool opt_out);
  // The output folder of the library (empty: the coordinator's default). ErrNotFound when the
  // library is gone, ErrRefused when the coordinator refuses the folder.
  base::Result<Library> SetLibraryOutputRoot(const base::Context& ctx, std::string_view id,
                                             std::string_view folder);
  // A library the coordinator no longer knows counts as deleted.
  base::Status DeleteLibrary(const base::Context& ctx, std::string_view id);
  // A scan of the library, or of one folder of it when folder is not empty.
  base::Status RescanLibrary(const base::Context& ctx, std::string_view id,
                             std::string_view folder);
  // Follows the library: its file events join the file-event stream.
  base::Status FollowLibrary(const base::Context& ctx, std::string_view id);
  // A library the coordinator does not know counts as unfollowed.
  base::Status UnfollowLibrary(const base::Context& ctx, std::string_view id);
  // One page of the library's files.
  base::Result<FilePage> LibraryFiles(const base::Context& ctx, std::string_view id, int64_t limit,
                                      int64_t offset);
  // Reads the file-event stream of every followed library from the event after since, handing
  // the new events to handler as they come (those read together in one call, in order), and
  // reconnects (1 s, 2 s, ... up to 30 s between attempts that
  // deliver nothing) whenever a connection ends. Returns nothing when ctx ends, ErrEventsGone
  // when the coordinator no longer keeps the events after the cursor, ErrUnreadableEvent at a
  // message that is not a file event (after handing over the events before it), and "seq <n>:
  // <handler's error>" when handler refuses an event (still matching the handler's error).
  base::Status FollowFiles(const base::Context& ctx, int64_t since,
                           const FileEventsHandler& handler);

  // Follows the client event stream until ctx ends, handing every event to handler, and
  // reconnects whenever a connection ends: after 1 s, then twice as long (up to 30 s) after each
  // connection that delivered no snapshot. Each reconnect resumes after the last cursor received
  // in this run. A coordinator that does not know this client is logged and retried like any
  // other failure.
  void Follow(const base::Context& ctx, const EventHandler& handler);
  // True while the current connection of Follow has delivered a snapshot and not ended.
  bool Connected() const { return connected_.load(); }

  // Playback sessions. The open request and the placement are the session contract's records as
  // JSON objects: the client reads none of their members and sends and returns them whole, so
  // members this server does not know pass through unchanged.
  // Announces the server's session endpoint (empty: none) and the tuners it lends.
  base::Status RegisterSessions(const base::Context& ctx, std::string_view endpoint,
                                std::span<const std::string> tuners);
  // Places a session; the answer is the placement.
  base::Result<nlohmann::json> OpenSession(const base::Context& ctx, const nlohmann::json& open);
  // Places the session on another worker than failed_worker; the answer is the new placement.
  base::Result<nlohmann::json> ReplaceSession(const base::Context& ctx, std::string_view key,
                                              std::string_view failed_worker);
  // A session or reader the coordinator does not know counts as closed.
  base::Status CloseSessionReader(const base::Context& ctx, std::string_view key,
                                  std::string_view reader);

  // Client workflows, by name (one path segment).
  // The registered workflow, or nothing (and no error) when the coordinator has none.
  base::Result<std::optional<RegisteredWorkflow>> GetWorkflow(const base::Context& ctx,
                                                              std::string_view name);
  // Creates or replaces the workflow, switched on or off.
  base::Result<RegisteredWorkflow> RegisterWorkflow(const base::Context& ctx, const Workflow& wf,
                                                    bool enabled);
  // Switches the workflow and sets its windows (none: any time). ErrNotFound when unknown.
  base::Result<RegisteredWorkflow> PatchWorkflow(const base::Context& ctx, std::string_view name,
                                                 bool enabled,
                                                 const std::optional<Windows>& windows);
  // Runs the workflow over the files; ErrWorkflowOff while it is switched off.
  base::Result<RunOutcome> RunWorkflow(const base::Context& ctx, std::string_view name,
                                       const std::optional<std::vector<std::string>>& file_ids,
                                       int64_t priority, bool force);
  // Hands finished results of the workflow's version over, with a 5 minute limit.
  base::Result<std::vector<AdoptOutcome>> Adopt(const base::Context& ctx, std::string_view name,
                                                int64_t version,
                                                const std::vector<AdoptFile>& files);

  // The farm's media root.
  base::Result<std::string> MediaRoot(const base::Context& ctx);
  base::Result<Storage> GetStorage(const base::Context& ctx);

  // Farm workers.
  base::Result<std::vector<Worker>> Workers(const base::Context& ctx);
  // Every certificate the farm issued (an admin route).
  base::Result<std::vector<CertificateRecord>> Certificates(const base::Context& ctx);
  // The worker, or nothing (and no error) when the coordinator does not know it.
  base::Result<std::optional<Worker>> GetWorker(const base::Context& ctx, std::string_view id);
  base::Status EnableWorker(const base::Context& ctx, std::string_view id);
  base::Status NameWorker(const base::Context& ctx, std::string_view id,
                          std::string_view display_name);
  // A worker the coordinator already forgot counts as deleted.
  base::Status DeleteWorker(const base::Context& ctx, std::string_view id);
  // Waits until the coordinator knows the worker (asking every 2 s, lookup failures included),
  // then names it display_name when that is not empty and differs, and enables it when it is
  // not. Ends with the first rename or enable failure, or with ctx's error.
  base::Status AdmitWorker(const base::Context& ctx, std::string_view id,
                           std::string_view display_name);

  // One call made on an administrator's behalf by the media API's farm relay: method and path
  // (query included) as given, the JSON body when given, signed like every other call of this
  // client. Every status is an answer; a reply body past relay_limit bytes is an error.
  struct RelayAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  static constexpr size_t kRelayLimit = 8 << 20;
  base::Result<RelayAnswer> Relay(const base::Context& ctx, std::string_view method,
                                  std::string_view path, std::optional<std::string> body,
                                  size_t relay_limit = kRelayLimit);

 private:
  Client(std::string base, Options opts, std::shared_ptr<const base::net::TLSConfig> tls);

  // The two HTTP clients: ordinary calls, bounded to 15 s each, and the event streams; and
  // adoptions, bounded to 5 minutes.
  enum class Via { kCall, kStream, kLong };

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

  // One connection of the file-event stream; progress tells whether it delivered an event.
  base::Status FollowOnce(const base::Context& ctx, int64_t& cursor, bool& progress,
                          const FileEventsHandler& handler);

  // One connection of an event stream at address (its name starts its error messages): reads
  // the server-sent events and hands the data of each message to on_message, whose error ends
  // the connection with that error; on_idle, when given, is called whenever what was received is
  // used up, before waiting for more, and its error ends the connection too. Ends with a
  // StatusError for any status but 200, and otherwise with why the stream ended (silent past the
  // idle limit, unreadable, closed).
  base::Status ReadStream(const base::Context& ctx, const std::string& address,
                          std::string_view name,
                          const std::function<base::Status(std::string text)>& on_message,
                          const std::function<base::Status()>& on_idle = nullptr);
  // One connection of the client event stream; snapshot tells whether it delivered one.
  base::Status FollowEventsOnce(const base::Context& ctx, bool& snapshot,
                                const EventHandler& handler);

  std::string base_;
  Options opts_;
  std::shared_ptr<const base::net::TLSConfig> tls_;
  std::shared_ptr<credential::RoundTripper> call_;
  std::shared_ptr<credential::RoundTripper> stream_;
  std::shared_ptr<credential::RoundTripper> long_;
  std::shared_ptr<credential::Holder> cred_;
  // The client event stream: whether its connection is live, and where to resume it.
  std::atomic<bool> connected_{false};
  std::mutex cursor_mu_;
  std::string cursor_;
};

// The server's one follower of the client event stream: it runs Follow of the client for the
// whole run and hands every event, in stream order, to each handler in the order they were
// added, so that every part of the server that needs the stream shares one connection (and the
// client's idea of being connected and of its cursor).
class EventFollower {
 public:
  explicit EventFollower(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

  // Adds a handler; only before Run starts.
  void Add(EventHandler handler) { handlers_.push_back(std::move(handler)); }
  // Follows the stream until ctx ends; returns at once without a client or without handlers.
  void Run(const base::Context& ctx);

 private:
  std::shared_ptr<Client> client_;
  std::vector<EventHandler> handlers_;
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
// then runs KeepRenewed with the same folder for the whole run. Calls go out unsigned only to a
// coordinator on this machine: for any other, a missing or unusable certificate is ErrNotJoined.
base::Result<std::shared_ptr<Client>> Open(std::string_view api_url,
                                           const std::string& credential_dir, Options opts = {});

}  // namespace kavrin::farmclient
