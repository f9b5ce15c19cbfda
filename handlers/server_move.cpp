// Moving a console's state in and out, from the server page: the whole
// configuration as a download (it holds the password hash and every private
// key, so it is never cached), a restore by upload that is checked as start-up
// checks the file and leaves the running tunnel matching it, and the import of
// a wg-quick file, shown first and applied only when confirmed: the file
// stays on the server (handlers/pending_import.h) and the confirm form posts
// only its token, which must be the one this session was given. Nothing is
// changed by an upload that fails a check.
#include "access/session.h"
#include "config/config.h"
#include "config/settings.h"
#include "handlers/handlers.h"
#include "handlers/pending_import.h"
#include "handlers/render.h"
#include "internal/host/probes.h"
#include "internal/tunnel/apply_import.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/reference_file.h"
#include "internal/wgconf/wg_quick.h"
#include "lib/fs/file.h"
#include "lib/http/message.h"
#include "lib/http/multipart.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace handlers {

namespace {

bool IsUpload(const Request& r) {
  std::string_view type = r.header.Get("Content-Type");
  return type.size() >= 19 && lib::text::LowerASCII(std::string(type.substr(0, 19))) == "multipart/form-data";
}

constexpr std::string_view kKeptSecondFactor =
    "The backup is restored. It holds no secret of a two-factor login, so the two-factor login stays as it was on "
    "this board.";

// The session value naming the import this session was shown last.
constexpr char kImportTokenKey[] = "ImportToken";

// The uploaded file of field (a view into the request's body), or why there is none.
lib::Result<std::string_view> Upload(const Request& r, std::string_view field) {
  auto parts = lib::http::ParseMultipart(r.header.Get("Content-Type"), r.body);
  if (!parts) return lib::Fail("The upload could not be read: " + parts.error().reason + ".");
  const lib::http::FormPart* part = lib::http::FindPart(*parts, field);
  if (part == nullptr || part->content.empty()) return lib::Fail(std::string("Choose a file to upload."));
  return part->content;
}

// The import page: a message, and, when the file can be imported, what it
// will change and the form that applies it.
void ImportPage(ResponseWriter& w, const gate::Auth& auth, const std::string& message, int status,
                const config::Config* preview = nullptr, const wgconf::WgQuickFile* file = nullptr,
                const std::string& token = {}) {
  PageData data{{"Auth", AuthData(auth)}, {"Message", message}};
  if (preview && file) {
    data.Set("Config", ConfigData(*preview));
    lib::tmpl::List peers;
    for (size_t i = preview->WgPeers.size() - file->peers.size(); i < preview->WgPeers.size(); ++i) {
      peers.push_back(PeerData(preview->WgPeers[i]));
    }
    data.Set("Peers", std::move(peers));
    lib::tmpl::List notes;
    for (const std::string& n : file->notes) notes.push_back(n);
    data.Set("Notes", std::move(notes));
    data.Set("Token", token);
  }
  renderTemplate(w, "server_import", std::move(data), status);
}

// The file checked against the stored configuration: the record it would
// give, or why it cannot be imported ("line N: ...").
lib::Result<std::pair<config::Config, wgconf::WgQuickFile>> Preview(std::string_view text) {
  auto parsed = wgconf::ParseWgQuick(text);
  if (!parsed) return lib::Fail(parsed.error());
  auto read = config::GetConfig();
  if (!read) return lib::Fail(read.error());
  config::Config c = **read;  // the preview changes its own copy
  if (auto ids = wgconf::ImportWgQuick(c, *parsed, host::GetHostNetworks(c.WgInterface)); !ids) return lib::Fail(ids.error());
  return std::pair{std::move(c), std::move(*parsed)};
}

// The session saved with token as its import, in place of the session
// cookie the guard has set on w already.
lib::Result<void> RememberImport(ResponseWriter& w, Request& r, const std::string& token) {
  gate::Session& s = gate::GetSession(r);
  s.values[kImportTokenKey] = token;
  return s.SaveReplacing(w);
}

// The text of the import this form confirms: held under the form's token,
// which must be the one this session was shown.
lib::Result<std::string> ConfirmedText(Request& r) {
  std::string token = r.PostFormValue("token");
  const auto* mine = gate::GetSession(r).values.if_contains(kImportTokenKey);
  if (token.empty() || mine == nullptr || !mine->is_string() || mine->as_string() != token) {
    return lib::Fail(std::string("this preview was not shown to this session (or a newer one replaced it)"));
  }
  return TakeImport(token);
}

void ImportApply(ResponseWriter& w, Request& r, const gate::Auth& auth) {
  auto text = ConfirmedText(r);
  if (!text) return ImportPage(w, auth, "Nothing was imported: " + text.error().reason + ". Upload the file again.", 400);
  auto parsed = wgconf::ParseWgQuick(*text);
  if (!parsed) return ImportPage(w, auth, "Nothing was imported: " + parsed.error().reason + ".", 400);
  auto ids = tunnel::ImportIntoStored(*parsed);
  if (!ids) return ImportPage(w, auth, "Nothing was imported: " + ids.error().reason + ".", 409);
  lib::http::Redirect(w, r, "/network", 303);
}

}  // namespace

namespace {

// The file as the backup gives it: without the second factor's secret (and
// its last step and recovery codes) unless the full backup is asked for.
lib::Result<std::string> BackupText(bool full) {
  auto text = lib::fs::ReadRegularFile(config::ConfigFile, config::kMaxConfigBytes);
  if (!text) return lib::Fail(config::ConfigFile + ": " + text.error().reason);
  if (full) return *text;
  std::string err;
  config::Config c = config::Decode(*text, &err);
  if (!err.empty()) return lib::Fail(config::ConfigFile + ": " + err);
  if (c.TotpSecret.empty()) return *text;
  config::DropSecondFactor(c);
  return config::Encode(c);
}

}  // namespace

void ServerBackup(ResponseWriter& w, Request& r) {
  bool full = r.FormValue("full") == "1";
  auto text = BackupText(full);
  if (!text) return lib::http::ServerError(w, text.error().reason);
  if (full) lib::log::Printf("backup: a full backup, with the second factor's secret, for {}", r.RemoteIP());
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Disposition", "attachment; filename=\"tarnvel-backup.json\"");
  w.header().Set("Cache-Control", "no-store");
  w.Write(*text);
}

namespace {

// The uploaded file made the stored configuration, as start-up would check it
// (the file it replaces kept beside it); nothing changed when it fails.
lib::Result<config::Restored> RestoreFile(std::string_view text) {
  auto restored = config::RestoreConfig(text);
  if (!restored) return restored;
  lib::log::Print("Restored the configuration from an upload; the previous file is " + config::PreviousPath());
  if (restored->keptSecondFactor) lib::log::Print("Restore: the backup holds no second factor; the board's is kept");
  return restored;
}

// What a restored file changes beyond itself: the reference file rewritten,
// and the running tunnel (restarted, its peers in one batch) brought in line.
void FollowRestoredFile() {
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  tunnel::TunnelRestartIfRunning();
}

}  // namespace

void ServerRestore(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  if (r.method != "POST") return lib::http::Redirect(w, r, "/server", 303);
  auto text = Upload(r, "backup");
  if (!text) return ImportPage(w, auth, "Nothing was restored. " + text.error().reason, 400);
  auto restored = RestoreFile(*text);
  if (!restored) return ImportPage(w, auth, "Nothing was restored: " + restored.error().reason + ".", 400);
  FollowRestoredFile();
  if (restored->keptSecondFactor) {
    PageData data{{"Auth", AuthData(auth)}, {"Notice", std::string(kKeptSecondFactor)}};
    return renderTemplate(w, "server_import", std::move(data));
  }
  lib::http::Redirect(w, r, "/network", 303);
}

void ServerImport(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  if (r.method != "POST") return lib::http::Redirect(w, r, "/server", 303);
  if (!IsUpload(r)) {
    if (r.PostFormValue("action") == "apply") return ImportApply(w, r, auth);
    return lib::http::Redirect(w, r, "/server", 303);
  }
  auto text = Upload(r, "wgquick");
  if (!text) return ImportPage(w, auth, "Nothing was imported. " + text.error().reason, 400);
  auto preview = Preview(*text);
  if (!preview) return ImportPage(w, auth, "Nothing was imported: " + preview.error().reason + ".", 400);
  std::string token = HoldImport(std::string(*text));
  auto remembered = token.empty() ? lib::Fail("no random bytes for the import's token") : RememberImport(w, r, token);
  if (!remembered) {
    lib::log::Print("Import not shown: " + remembered.error().reason);
    return lib::http::ServerError(w, remembered.error().reason);
  }
  ImportPage(w, auth, "", 200, &preview->first, &preview->second, token);
}

}  // namespace handlers
