// The artwork route, which the artwork cache answers whole.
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
  }

 private:
  void HandleImage(base::http::ResponseWriter& w, base::http::Request& r) {
    deps_.images(w, r, r.PathValue("size"), r.PathValue("name"));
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
