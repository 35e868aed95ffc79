#include "kavrin/app/startup/farm.h"

#include <utility>

#include "base/log.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/farmresults/farmresults.h"
#include "kavrin/services/index/service.h"
#include "kavrin/services/preview/preview.h"
#include "kavrin/services/subtitles/subtitles.h"
#include "media/credential/credential.h"

namespace kavrin::startup {

namespace {

// The subtitle service as the receiver of extracted tracks.
class SubtitleResults : public farmresults::Subtitles {
 public:
  explicit SubtitleResults(subtitles::Service* s) : s_(s) {}
  base::Status Adopt(const base::Context& ctx, std::string_view file_id, int64_t index,
                     std::string_view path) override {
    return s_->Adopt(ctx, file_id, index, path);
  }
  base::Status FailRequested(const base::Context& ctx, std::string_view file_id,
                             std::string_view sentence) override {
    return s_->FailRequested(ctx, file_id, sentence);
  }
  base::Status FailTrack(const base::Context& ctx, std::string_view file_id, int64_t index,
                         std::string_view sentence) override {
    return s_->FailTrack(ctx, file_id, index, sentence);
  }

 private:
  subtitles::Service* s_;
};

// The linker behind the library routes.
class LinkerRoutes : public handler::LibraryLinker {
 public:
  explicit LinkerRoutes(linker::Linker* l) : l_(l) {}
  base::Result<store::Library> Create(const base::Context& ctx, const store::Library& lib,
                                      std::string_view salverin_id) override {
    return l_->Create(ctx, salverin_id, lib);
  }
  void Updated(const base::Context& ctx, const store::Library& before,
               const store::Library& after) override {
    l_->Updated(ctx, before, after);
  }
  void Deleted(const base::Context& ctx, const store::Library& lib) override {
    l_->Deleted(ctx, lib);
  }
  std::string Error(std::string_view library_id) override { return l_->Error(library_id); }

 private:
  linker::Linker* l_;
};

}  // namespace

std::shared_ptr<handler::LibraryLinker> Farm::RouteLinker() {
  return std::make_shared<LinkerRoutes>(linker_.get());
}

std::unique_ptr<Farm> Farm::Open(const config::API& api, Deps deps) {
  if (api.salverin_api_url.empty()) return nullptr;
  auto client = farmclient::Open(api.salverin_api_url, api.salverin_credential_dir);
  if (!client) {
    base::log::Warn("salverin is not used", {{"err", client.error()}});
    return nullptr;
  }
  if (!*client) return nullptr;
  std::unique_ptr<Farm> farm(new Farm());
  farm->client_ = std::move(*client);
  // The admin routes (libraries, workers, storage) take the server's admin credential, which a
  // built-in coordinator issues beside the client one; the client credential signs the rest.
  farm->admin_ = farm->client_;
  if (api.salverin_builtin) {
    auto cred =
        salverin::media::credential::Dir(config::FarmAdminCredentialDir(api.data_dir)).Load();
    auto admin = farmclient::Client::New(api.salverin_api_url);
    if (cred && admin && *admin) {
      (*admin)->UseCredential(std::make_shared<salverin::media::credential::Holder>(*cred));
      farm->admin_ = std::move(*admin);
    } else {
      base::log::Warn("salverin's admin routes are called with the client credential",
                      {{"err", !cred ? cred.error().Message() : std::string("no admin client")}});
    }
  }
  farm->credential_dir_ = api.salverin_credential_dir;
  farm->libraries_ = std::make_unique<store::Libraries>(deps.db);
  Farm* self = farm.get();
  farm->linker_ = std::make_shared<linker::Linker>(
      *farm->libraries_, linker::Options{.api = farm->admin_,
                                         .media_root = api.media_root,
                                         .override_map = api.salverin_share,
                                         .builtin = api.salverin_builtin,
                                         .on_change = [self] { self->Changed(); }});

  farmresults::Options results;
  results.share = [self](const base::Context& ctx) { return self->linker_->Map(ctx); };
  results.output_root = [self](const base::Context& ctx, const store::MediaFile& file) {
    return self->OutputRoot(ctx, file);
  };
  if (deps.previews != nullptr) {
    results.forget = [p = deps.previews](std::string_view id) { p->ForgetDerived(id); };
  }
  if (deps.subtitles != nullptr) {
    results.subtitles = std::make_shared<SubtitleResults>(deps.subtitles);
  }
  // A result of an older content version asks for the current one, at the priority a scan's
  // steps have.
  results.ask_again = [self](const base::Context& ctx, std::string_view workflow,
                             std::string_view farm_file_id) -> base::Status {
    auto out = self->client_->RunWorkflow(
        ctx, workflow, std::vector<std::string>{std::string(farm_file_id)}, 0, false);
    if (!out) return out.error();
    return base::Ok();
  };
  farm->projector_ = std::make_unique<projector::Projector>(
      deps.db, projector::ClientAPI(farm->client_),
      std::make_shared<farmresults::Applier>(deps.db, std::move(results)));
  if (deps.kick) farm->projector_->SetKick(deps.kick);
  if (deps.indexer != nullptr) {
    deps.indexer->SetProjected(projector::Projector::Projected);
    // A file the server finds missing on its worker makes the farm scan the file's folder.
    deps.indexer->SetFolderRescan([linker = farm->linker_](const base::Context& ctx,
                                                           const store::Library& lib,
                                                           std::string_view folder) {
      return linker->Rescan(ctx, lib, folder);
    });
  }
  return farm;
}

Farm::~Farm() = default;

void Farm::Start(const base::Context& run, base::Tasks& loops) {
  loops.Go([this, run] { projector_->Run(run); });
  // The links are checked against the farm's libraries once at start: links the farm lost are
  // recorded, and libraries not linked yet are linked (with the built-in coordinator, to a farm
  // library made for them).
  loops.Go([this, run] {
    if (auto st = linker_->Reconcile(run); !st && !run.Done()) {
      base::log::Warn("libraries not reconciled with salverin", {{"error", st.error()}});
    }
  });
  if (client_->CredentialHolder()) {
    loops.Go([this, run] { client_->KeepRenewed(run, credential_dir_); });
  }
}

void Farm::Changed() {
  {
    std::lock_guard lock(mu_);
    roots_.clear();
  }
  if (projector_) projector_->Refollow();
  if (links_changed_) links_changed_();
}

base::Result<std::string> Farm::OutputRoot(const base::Context& ctx, const store::MediaFile& file) {
  // A library that is not linked, or that the farm no longer knows, has no output store; only
  // a failure to ask is an error.
  auto lib = libraries_->GetLibrary(ctx, file.library_id);
  if (!lib) {
    if (base::Is(lib.error(), store::ErrNotFound)) return std::string();
    return lib.error();
  }
  if (!lib->Linked()) return std::string();
  const std::string& farm_id = *lib->salverin_id;
  std::string root;
  {
    std::lock_guard lock(mu_);
    if (auto it = roots_.find(farm_id); it != roots_.end()) root = it->second;
  }
  if (root.empty()) {
    auto remote = admin_->GetLibrary(ctx, farm_id);
    if (!remote) {
      if (base::Is(remote.error(), farmclient::ErrNotFound)) return std::string();
      return remote.error();
    }
    root = remote->effective_output_root;
    if (root.empty()) return std::string();
    std::lock_guard lock(mu_);
    roots_[farm_id] = root;
  }
  sharepath::Map map = linker_->Map(ctx);
  if (map.IsZero()) return root;
  auto local = map.ToKavrin(root);
  if (!local) {
    base::log::Warn("the library's output store is outside the share kavrin sees",
                    {{"root", root}, {"err", local.error()}});
    return std::string();
  }
  return *local;
}

}  // namespace kavrin::startup
