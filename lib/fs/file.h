// Whole-file reads and the text of system errors, as log lines and error
// answers show them.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lib::fs {

// The system's text for an error number with a lower-case first letter, as
// Go prints it: "no such file or directory".
std::string ErrnoText(int err);

// "op path: reason", the form of every file error the program reports.
std::string OpError(std::string_view op, const std::string& path, int err);

// The whole file, or the error number of the failure (EISDIR for a folder).
std::expected<std::string, int> ReadFile(const std::string& path);
// The same with the failure as text: "open path: reason" or "read path: reason".
std::expected<std::string, std::string> ReadFileText(const std::string& path);

// Writes data to path through a temporary file in the same folder (path +
// ".tmp-" + six characters), flushed and renamed over the old file, so no
// reader ever sees half a file and a crash leaves the old one whole. The new
// file gets mode. The error text ("write path: reason"), empty on success.
std::string ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Removes the temporary files that ReplaceFile leaves when interrupted before
// its rename; the paths removed.
std::vector<std::string> RemoveLeftoverTemps(const std::string& path);

// The folder part of path ("." when it has none).
std::string Folder(const std::string& path);

}  // namespace lib::fs
