// The worker's file facts, in memory and in the file they are kept in.
//
// The kept file has one JSON object per line: the key ("k") and any of "chapters" (a list of
// {start_s, end_s, title}), "end_s" and "crop" (the kept area {w, h, x, y}, null for a frame
// without bars, or "too few frames"). Later lines add to and replace what earlier ones said of
// the same key.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/fs.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps {

namespace {

namespace crop = ::salverin::media::crop;

constexpr std::string_view kTooFew = "too few frames";

nlohmann::json ChaptersJSON(const std::vector<catalogue::Chapter>& chapters) {
  nlohmann::json out = nlohmann::json::array();
  for (const catalogue::Chapter& c : chapters) {
    out.push_back({{"start_s", c.start_s}, {"end_s", c.end_s}, {"title", c.title}});
  }
  return out;
}

std::optional<std::vector<catalogue::Chapter>> ChaptersOf(const nlohmann::json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<catalogue::Chapter> out;
  for (const auto& c : j) {
    auto start = c.find("start_s");
    auto end = c.find("end_s");
    auto title = c.find("title");
    if (!c.is_object() || start == c.end() || !start->is_number() || end == c.end() ||
        !end->is_number() || title == c.end() || !title->is_string()) {
      return std::nullopt;
    }
    out.push_back({start->get<double>(), end->get<double>(), title->get<std::string>()});
  }
  return out;
}

// The JSON of a kept letterbox answer: an area, null or the too-few-frames mark.
nlohmann::json CropJSON(const FileFacts::CropFound& found) {
  if (!found) return std::string(kTooFew);
  if (!*found) return nullptr;
  const crop::Rect& r = **found;
  return {{"w", r.width}, {"h", r.height}, {"x", r.x}, {"y", r.y}};
}

std::optional<FileFacts::CropFound> CropOf(const nlohmann::json& j) {
  if (j.is_null()) return FileFacts::CropFound(std::nullopt);
  if (j.is_string() && j.get<std::string>() == kTooFew) {
    return FileFacts::CropFound(std::unexpected(crop::ErrTooFewFrames.ToError()));
  }
  if (!j.is_object()) return std::nullopt;
  crop::Rect r;
  for (auto [name, field] : {std::pair{"w", &r.width}, std::pair{"h", &r.height},
                             std::pair{"x", &r.x}, std::pair{"y", &r.y}}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    *field = it->get<int>();
  }
  return FileFacts::CropFound(r);
}

}  // namespace

struct FileFacts::Entry {
  std::optional<std::vector<catalogue::Chapter>> chapters;
  std::optional<double> end_s;
  // Held by the step that detects the letterbox; the answer kept once it has one (set with mu_
  // held as well, so that writing the kept file anew can read it).
  std::timed_mutex crop_mu;
  std::optional<CropFound> crop;
};

FileFacts::FileFacts(size_t kept) : kept_(kept < 1 ? 1 : kept) {}

FileFacts::~FileFacts() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FileFacts::KeyOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fmt::format("{}\n{}\n{}.{:09}\n{}:{}", path, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_dev, st.st_ino);
}

void FileFacts::KeepIn(const std::string& path) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  if (path_.empty()) return;
  if (auto text = base::fs::ReadFile(path_)) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      auto key = j.find("k");
      if (key == j.end() || !key->is_string()) continue;
      std::optional<std::vector<catalogue::Chapter>> chapters;
      std::optional<double> end_s;
      std::optional<CropFound> found;
      if (auto c = j.find("chapters"); c != j.end()) chapters = ChaptersOf(*c);
      if (auto e = j.find("end_s"); e != j.end() && e->is_number()) end_s = e->get<double>();
      if (auto c = j.find("crop"); c != j.end()) found = CropOf(*c);
      if (!chapters && !end_s && !found) continue;
      Entry& e = At(key->get<std::string>());
      if (chapters) e.chapters = std::move(chapters);
      if (end_s) e.end_s = end_s;
      if (found) e.crop = std::move(found);
    }
  }
  Rewrite();
}

void FileFacts::Rewrite() {
  std::string text;
  size_t lines = 0;
  for (const std::string& key : order_) {
    const Entry& e = *entries_.at(key);
    nlohmann::json line = {{"k", key}};
    if (e.chapters) line["chapters"] = ChaptersJSON(*e.chapters);
    if (e.end_s) line["end_s"] = *e.end_s;
    if (e.crop) line["crop"] = CropJSON(*e.crop);
    if (line.size() < 2) continue;
    text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    ++lines;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!base::fs::WriteAtomic(path_, text, 0600)) return;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  lines_ = lines;
}

void FileFacts::Append(const nlohmann::json& line) {
  if (fd_ < 0) return;
  if (lines_ >= 4 * kept_) {
    Rewrite();
    return;  // the new fact is in memory, so it is in the file written anew
  }
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file keeps what it has; the facts from here on stay in memory.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  ++lines_;
}

FileFacts::Entry& FileFacts::At(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) return *it->second;
  while (order_.size() >= kept_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  return *entries_.emplace(key, std::make_shared<Entry>()).first->second;
}

std::shared_ptr<FileFacts::Entry> FileFacts::Shared(const std::string& key) {
  At(key);
  return entries_.at(key);
}

FileFacts::CropFound FileFacts::Crop(const base::Context& ctx, const std::string& key,
                                     const std::function<CropFound()>& detect) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    e = Shared(key);
  }
  std::unique_lock held(e->crop_mu, std::defer_lock);
  while (!held.try_lock_for(std::chrono::milliseconds(100))) {
    if (auto err = ctx.Err()) return *err;
  }
  if (e->crop) return *e->crop;
  CropFound found = detect();
  if (found || base::Is(found.error(), crop::ErrTooFewFrames)) {
    std::lock_guard lock(mu_);
    e->crop = found;
    // An entry pushed out meanwhile is not written: the file holds what memory holds.
    if (auto it = entries_.find(key); it != entries_.end() && it->second == e) {
      Append({{"k", key}, {"crop", CropJSON(found)}});
    }
  }
  return found;
}

const FileFacts::Entry* FileFacts::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

void FileFacts::SetChapters(const std::string& key, std::vector<catalogue::Chapter> chapters) {
  nlohmann::json line = {{"k", key}, {"chapters", ChaptersJSON(chapters)}};
  std::lock_guard lock(mu_);
  At(key).chapters = std::move(chapters);
  Append(line);
}

std::optional<std::vector<catalogue::Chapter>> FileFacts::Chapters(const std::string& key) const {
  std::lock_guard lock(mu_);
  const Entry* e = Find(key);
  return e != nullptr ? e->chapters : std::nullopt;
}

void FileFacts::SetVideoEnd(const std::string& key, double end_s) {
  std::lock_guard lock(mu_);
  At(key).end_s = end_s;
  Append({{"k", key}, {"end_s", end_s}});
}

std::optional<double> FileFacts::VideoEnd(const std::string& key) const {
  std::lock_guard lock(mu_);
  const Entry* e = Find(key);
  return e != nullptr ? e->end_s : std::nullopt;
}

FileFacts& Facts() {
  static FileFacts* facts = new FileFacts();
  return *facts;
}

}  // namespace salverin::worker::steps
