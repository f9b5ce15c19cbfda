/*
 * Looks up files and folders in one vector of entries sorted by name. Folders are not stored: one
 * exists when some name begins with its path and a slash, so Find, IsDir, ReadDir and Sub all
 * start from a binary search and, for folders, walk the run of names sharing that prefix. Each
 * lookup first brings its path to the stored form through Normal.
 */
#include "lib/embed/embed.h"

#include <algorithm>

namespace lib::embed {

namespace {

// "" for the root, else the path with no "./" or trailing slash.
std::string_view Normal(std::string_view path) {
  // "./css/" becomes "css", and "." becomes the empty root path.
  if (path == ".") return {};
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

bool Less(const File& f, std::string_view name) { return f.name < name; }

}  // namespace

Tree::Tree(std::span<const File> files) : files_(files.begin(), files.end()) {
  // The binary searches depend on this order. Only the views are copied, so the bytes behind them
  // must outlive the tree.
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
}

const File* Tree::Find(std::string_view path) const {
  path = Normal(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), path, Less);
  if (it == files_.end() || it->name != path) return nullptr;
  // Points into files_, so it is valid only as long as this tree is.
  return &*it;
}

std::optional<std::string_view> Tree::Open(std::string_view path) const {
  const File* f = Find(path);
  if (!f) return std::nullopt;
  return f->data;
}

bool Tree::IsDir(std::string_view path) const {
  path = Normal(path);
  if (path.empty()) return true;
  // The slash keeps "css" from matching a file such as "css2/x" or "css.txt".
  std::string prefix = std::string(path) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix, Less);
  return it != files_.end() && it->name.starts_with(prefix);
}

std::vector<DirEntry> Tree::ReadDir(std::string_view path) const {
  std::vector<DirEntry> out;
  if (!IsDir(path)) return out;
  path = Normal(path);
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  for (auto it = std::lower_bound(files_.begin(), files_.end(), prefix, Less);
       it != files_.end() && it->name.starts_with(prefix); ++it) {
    std::string_view rest = it->name.substr(prefix.size());
    size_t slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Names under one subfolder are adjacent, so comparing with the last entry is enough: "a/x"
    // and "a/y" give a single "a".
    if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
  }
  // "a" sorts before "a.css" by name, though "a/x" sorts after it as a path.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Tree Tree::Sub(std::string_view dir) const {
  dir = Normal(dir);
  if (dir.empty()) return *this;
  std::string prefix = std::string(dir) + "/";
  Tree sub;
  for (auto it = std::lower_bound(files_.begin(), files_.end(), prefix, Less);
       it != files_.end() && it->name.starts_with(prefix); ++it) {
    File f = *it;
    // Cutting the same prefix from every name keeps their order, so the new tree needs no sort.
    f.name.remove_prefix(prefix.size());
    sub.files_.push_back(f);
  }
  return sub;
}

}  // namespace lib::embed
