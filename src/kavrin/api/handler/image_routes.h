// The artwork routes: GET "/images/{size}/{name}" and GET "/images/crop/{aspect}/{width}/{name}"
// (the name being the rest of the path), answered whole (failures included) by the
// artwork cache and the framed crops.
#pragma once

#include <functional>
#include <string_view>

#include "base/http/http.h"
#include "kavrin/api/handler/hub.h"

namespace kavrin::handler {

// Serves an image of that size and name with its own plain-text failures.
using ImageFunc = std::function<void(base::http::ResponseWriter&, base::http::Request&,
                                     std::string_view size, std::string_view name)>;

// Serves a framed crop of that aspect, width and name with its own plain-text failures.
using ImageCropFunc =
    std::function<void(base::http::ResponseWriter&, base::http::Request&, std::string_view aspect,
                       std::string_view width, std::string_view name)>;

struct ImageDeps {
  ImageFunc images;     // required
  ImageCropFunc crops;  // absent: no crop route
};

ModuleFactory ImageRoutes(ImageDeps deps);

}  // namespace kavrin::handler
