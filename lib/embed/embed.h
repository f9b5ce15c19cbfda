// A read-only file tree compiled into the program: files by slash-separated
// path ("assets/css/x.css") with what the build derived from them (a content
// digest, compressed copies), folders implied by the paths, folder listings
// and sub-trees. The bytes live in the binary; the tree only indexes them.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib::embed {

struct File {
  std::string_view name;  // path inside the tree, no leading slash
  std::string_view data;
  // Made at build time, empty when not made: the SHA-256 of data in hex, and
  // gzip and brotli copies of data for clients that take them (the brotli
  // copy only where it is the smallest form).
  std::string_view digest = {};
  std::string_view gzip = {};
  std::string_view brotli = {};
};

struct DirEntry {
  std::string name;  // the entry's own name, without its folder
  bool isDir = false;
};

class Tree {
 public:
  Tree() = default;
  explicit Tree(std::span<const File> files);

  // The content of the file at path ("css/x.css"); nullopt for a folder or nothing.
  std::optional<std::string_view> Open(std::string_view path) const;
  // The file at path with what was derived from it; nullptr for a folder or nothing.
  const File* Find(std::string_view path) const;
  // Every file, sorted by name.
  std::span<const File> Files() const { return files_; }
  // Whether path names a folder of the tree ("" and "." name its root).
  bool IsDir(std::string_view path) const;
  // The entries of a folder, sorted by name; empty for anything else.
  std::vector<DirEntry> ReadDir(std::string_view path) const;
  // The tree below folder dir, with paths relative to it.
  Tree Sub(std::string_view dir) const;

  size_t size() const { return files_.size(); }

 private:
  std::vector<File> files_;  // sorted by name
};

}  // namespace lib::embed
