// Clients' workflows: listing, reading, registering, switching, window overrides and deletion.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/handler/client_module.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
namespace cw = clientworkflows;
using OJson = nlohmann::ordered_json;

namespace {

// Turns a service error into the reply shared by the workflow handlers. A known error gets its own
// status and code whichever route met it; `failed` names the route's code and is used only for the
// final 500. An unknown client, for example, is 404 CLIENT_NOT_FOUND from listing and from running
// alike.
void WorkflowError(http::ResponseWriter& w, const base::Error& err, std::string_view failed) {
  if (const auto* v = rules::AsValidationError(err)) {
    return EncodeError(w, 400, "WORKFLOW_INVALID", v->message);
  }
  if (base::Is(err, store::ErrClientNotFound)) {
    return EncodeError(w, 404, "CLIENT_NOT_FOUND", "client not found");
  }
  if (base::Is(err, cw::ErrRulesClientHasNoWorkflows)) {
    return EncodeError(w, 409, "CLIENT_BUILTIN",
                       "the rules client keeps its workflows as transcode rules");
  }
  if (base::Is(err, cw::ErrClientWorkflowNotFound)) {
    return EncodeError(w, 404, "WORKFLOW_NOT_FOUND", "the client has no workflow by that name");
  }
  // The error's own message is passed on, not a fixed text, because it tells the caller which
  // version to register instead.
  if (base::Is(err, cw::ErrClientWorkflowVersionConflict)) {
    return EncodeError(w, 409, "WORKFLOW_VERSION_CONFLICT", err.Message());
  }
  if (base::Is(err, cw::ErrClientWorkflowSwitchedOff)) {
    return EncodeError(w, 409, "WORKFLOW_DISABLED", "the workflow is switched off");
  }
  EncodeError(w, 500, failed, err.Message());
}

// Writes the whole list in the shape of a single page: three workflows give total 3, offset 0 and
// limit 3.
void WriteList(http::ResponseWriter& w, const std::vector<store::ClientWorkflow>& all) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  OJson items = OJson::array();
  for (const auto& wf : all) items.push_back(wf);
  const auto n = static_cast<int64_t>(all.size());
  OJson out = OJson::object();
  out["items"] = std::move(items);
  out["total"] = n;
  out["offset"] = 0;
  out["limit"] = n;
  Encode(w, 200, out);
}

// The body's text, or none after answering the failure.
std::optional<std::string> Body(http::ResponseWriter& w, http::Request& r) {
  // Guards the dereference below. A body that is present but has no bytes passes this helper and
  // is refused later, when the handler parses it.
  if (!r.body) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: the body is empty");
    return std::nullopt;
  }
  auto text = http::ReadAll(*r.body);
  if (!text) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: " + text.error().Message());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

void ClientModule::HandleListClientWorkflows(http::ResponseWriter& w, http::Request& r) {
  auto all = deps_.client_workflows->List(r.Ctx(), r.PathValue("name"));
  if (!all) return WorkflowError(w, all.error(), "LIST_WORKFLOWS_FAILED");
  WriteList(w, *all);
}

void ClientModule::HandleListAllClientWorkflows(http::ResponseWriter& w, http::Request& r) {
  auto all = deps_.client_workflows->List(r.Ctx(), "");
  if (!all) return WorkflowError(w, all.error(), "LIST_WORKFLOWS_FAILED");
  WriteList(w, *all);
}

void ClientModule::HandleGetClientWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto wf = deps_.client_workflows->Get(r.Ctx(), r.PathValue("name"), r.PathValue("workflow"));
  if (!wf) return WorkflowError(w, wf.error(), "GET_WORKFLOW_FAILED");
  Encode(w, 200, OJson(*wf));
}

void ClientModule::HandlePutClientWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto body = Body(w, r);
  if (!body) return;
  // Decoding covers the shape of the body and fails as INVALID_REQUEST, as for an unknown member.
  // A well-formed definition that breaks a rule, such as version 0, gets through here and comes
  // back from Register as WORKFLOW_INVALID.
  auto reg = cw::DecodeRegistration(*body);
  if (!reg) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: " + reg.error().Message());
  }
  auto done =
      deps_.client_workflows->Register(r.Ctx(), r.PathValue("name"), r.PathValue("workflow"), *reg);
  if (!done) return WorkflowError(w, done.error(), "REGISTER_WORKFLOW_FAILED");
  // The result is a pair: the stored workflow becomes the reply, and the outcome is added as one
  // more member at its end.
  OJson out = done->first;
  out["outcome"] = cw::OutcomeName(done->second);
  // Only a newly created workflow answers 201; registering the same definition again is
  // "unchanged" with 200.
  Encode(w, done->second == cw::Outcome::kCreated ? 201 : 200, out);
}

// Reads the members into two optionals, so that one the caller left out stays distinct from one
// sent as false or null. The service is called only after the whole body has passed, so a bad
// member next to a good one changes nothing.
void ClientModule::HandlePatchClientWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto body = Body(w, r);
  if (!body) return;
  // With exceptions switched off, malformed text gives a discarded value instead of a throw. The
  // object check then also refuses valid JSON such as [] or 5.
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: the body is not an object");
  }
  std::optional<bool> enabled;
  std::optional<std::string> windows;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "enabled") {
      if (!it->is_boolean()) {
        return EncodeError(w, 400, "INVALID_REQUEST",
                           "invalid JSON body: enabled must be true or false");
      }
      enabled = it->get<bool>();
    } else if (it.key() == "windows") {
      if (!it->is_null() && !it->is_object()) {
        return EncodeError(w, 400, "INVALID_REQUEST",
                           "invalid JSON body: windows must be an object or null");
      }
      // A null is kept as the text "null", which still counts as given. That is how {"windows":
      // null} clears the override while a body without the member does not mention it.
      windows = it->dump();
    } else {
      return EncodeError(w, 400, "INVALID_REQUEST",
                         "invalid JSON body: unknown member " + base::Quote(it.key()));
    }
  }
  // Tests presence and not value: {"enabled": false} passes, {} is refused.
  if (!enabled && !windows) {
    return EncodeError(w, 400, "INVALID_REQUEST", "enabled or windows is required");
  }
  const std::string client = r.PathValue("name");
  const std::string name = r.PathValue("workflow");
  // The view points into the local `windows` string, which must stay alive and unchanged until
  // Patch returns.
  auto set = deps_.client_workflows->Patch(
      r.Ctx(), client, name, enabled,
      windows ? std::optional<std::string_view>(*windows) : std::nullopt);
  if (!set) return WorkflowError(w, set.error(), "UPDATE_WORKFLOW_FAILED");
  Encode(w, 200, OJson(*set));
}

void ClientModule::HandleDeleteClientWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto st = deps_.client_workflows->Delete(r.Ctx(), r.PathValue("name"), r.PathValue("workflow"));
  if (!st) return WorkflowError(w, st.error(), "DELETE_WORKFLOW_FAILED");
  w.WriteHeader(204);
}

// Checks only the names and types of the members. Limits such as the number of files or the lowest
// priority are left to the firing service, whose refusal comes back through WorkflowError. A
// member left out keeps the default of RunInput.
void ClientModule::HandleRunClientWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto body = Body(w, r);
  if (!body) return;
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: the body is not an object");
  }
  cw::RunInput in;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool ok = true;
    if (key == "file_ids") {
      // The array test must come first, as the element test is meant for arrays. Every element has
      // to be a string because the conversion below throws on any other type. An empty array
      // passes.
      ok = it->is_array() && std::all_of(it->begin(), it->end(),
                                         [](const nlohmann::json& e) { return e.is_string(); });
      if (ok) in.file_ids = it->get<std::vector<std::string>>();
    } else if (key == "priority") {
      // A number written with a fraction is refused, even 5.0.
      ok = it->is_number_integer();
      if (ok) in.priority = it->get<int64_t>();
    } else if (key == "force") {
      ok = it->is_boolean();
      if (ok) in.force = it->get<bool>();
    } else {
      return EncodeError(w, 400, "INVALID_REQUEST",
                         "invalid JSON body: unknown member " + base::Quote(key));
    }
    // One reply for the three typed members: "force": 1 ends here, with the member's name quoted
    // in the message.
    if (!ok) {
      return EncodeError(w, 400, "INVALID_REQUEST",
                         "invalid JSON body: " + base::Quote(key) + " has the wrong type");
    }
  }
  // Asked after the body is checked, so a malformed body gets its 400 even where no firing service
  // is set.
  if (!deps_.client_workflow_firing) {
    return EncodeError(w, 500, "RUN_WORKFLOW_FAILED", "client workflows cannot be run here");
  }
  auto out = deps_.client_workflow_firing->RunClientWorkflow(r.Ctx(), r.PathValue("name"),
                                                             r.PathValue("workflow"), in);
  if (!out) return WorkflowError(w, out.error(), "RUN_WORKFLOW_FAILED");
  Encode(w, 200, OJson(*out));
}

// Expects {"version": 1, "files": [{"path": ..., "steps": {"sheet": {"result": {...}}}}]}. The
// body is walked to its end before the service is called, so one malformed file refuses the whole
// request. A file that is well formed but cannot be adopted is reported in its own item of a 200
// reply.
void ClientModule::HandleAdoptClientWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto body = Body(w, r);
  if (!body) return;
  // Returns nothing, so `return bad(...)` both answers the request and leaves the handler.
  auto bad = [&](const std::string& why) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: " + why);
  };
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("the body is not an object");
  // A body without version or files is not refused here: the service receives 0 or an empty list
  // and decides.
  int64_t version = 0;
  std::vector<cw::AdoptFile> files;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "version") {
      if (!it->is_number_integer()) return bad("version must be an integer");
      version = it->get<int64_t>();
    } else if (it.key() == "files") {
      if (!it->is_array()) return bad("files must be an array");
      for (const nlohmann::json& f : *it) {
        if (!f.is_object()) return bad("each file must be an object");
        cw::AdoptFile af;
        for (auto m = f.begin(); m != f.end(); ++m) {
          if (m.key() == "path") {
            if (!m->is_string()) return bad("path must be a string");
            af.path = m->get<std::string>();
          } else if (m.key() == "steps") {
            if (!m->is_object()) return bad("steps must be an object");
            for (auto st = m->begin(); st != m->end(); ++st) {
              if (!st->is_object()) return bad("each step must be an object");
              // A step sent as {} is treated like one sent as {"result": {}}: both give an empty
              // object under the step's id.
              nlohmann::json result = nlohmann::json::object();
              for (auto k = st->begin(); k != st->end(); ++k) {
                if (k.key() != "result") return bad("unknown member " + base::Quote(k.key()));
                if (!k->is_object()) return bad("result must be an object");
                result = *k;
              }
              af.steps[st.key()] = std::move(result);
            }
          } else {
            return bad("unknown member " + base::Quote(m.key()));
          }
        }
        files.push_back(std::move(af));
      }
    } else {
      return bad("unknown member " + base::Quote(it.key()));
    }
  }
  if (!deps_.client_workflow_firing) {
    return EncodeError(w, 500, "ADOPT_WORKFLOW_FAILED", "client workflows cannot adopt here");
  }
  auto out = deps_.client_workflow_firing->AdoptClientWorkflow(
      r.Ctx(), r.PathValue("name"), r.PathValue("workflow"), version, files);
  if (!out) return WorkflowError(w, out.error(), "ADOPT_WORKFLOW_FAILED");
  OJson items = OJson::array();
  int64_t adopted = 0, exists = 0, skipped = 0;
  for (const cw::AdoptOutcome& o : *out) {
    items.push_back(o);
    if (o.status == cw::kAdoptAdopted) {
      ++adopted;
    } else if (o.status == cw::kAdoptExists) {
      ++exists;
    } else {
      // Any status but the two above counts as skipped, so the three counts add up to the number
      // of items. One adopted file and two refused ones give 1, 0 and 2.
      ++skipped;
    }
  }
  OJson reply = OJson::object();
  reply["items"] = std::move(items);
  reply["adopted"] = adopted;
  reply["exists"] = exists;
  reply["skipped"] = skipped;
  Encode(w, 200, reply);
}

}  // namespace salverin::api::handler
