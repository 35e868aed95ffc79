// The artwork routes, which the artwork cache and the framed crops answer whole.
#include "kavrin/api/handler/image_routes.h"

namespace kavrin::handler {

namespace {

class ImageModule final : public Module {
 public:
  explicit ImageModule(ImageDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = ImageModule;
    // The name takes the rest of the path, so that a name with a folder part reaches the cache,
    // which refuses it in its own words.
    routes.Add<M>(this, {{"GET", "/images/{size}/{name...}", {}, &M::HandleImage}});
    if (deps_.crops) {
      routes.Add<M>(this, {{"GET", "/images/crop/{aspect}/{width}/{name...}", {}, &M::HandleCrop}});
    }
  }

 private:
  void HandleImage(base::http::ResponseWriter& w, base::http::Request& r) {
    deps_.images(w, r, r.PathValue("size"), r.PathValue("name"));
  }
  void HandleCrop(base::http::ResponseWriter& w, base::http::Request& r) {
    deps_.crops(w, r, r.PathValue("aspect"), r.PathValue("width"), r.PathValue("name"));
  }

  ImageDeps deps_;
};

}  // namespace

ModuleFactory ImageRoutes(ImageDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<ImageModule>(deps);
  };
}

}  // namespace kavrin::handler
